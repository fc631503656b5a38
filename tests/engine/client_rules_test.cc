// The rules the client enforces around its driver: the ready point, stop,
// reconnect, the one connect, connection information, statistics, INFO
// events and exceptions. The scripted driver stands in for the tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "openvpn/engine/scripted.h"
#include "recording_client.h"

namespace quorvel::testing {

using namespace std::chrono_literals;
namespace {

using openvpn::ClientAPI::ConnectionInfo;
using openvpn::ClientAPI::ConnectResult;
using openvpn::engine::Counter;
using openvpn::engine::EventType;
using openvpn::engine::ScopedScript;
using openvpn::engine::Script;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAttachedOnce = "client state can be attached only once";

std::vector<std::string> valuesOf(const ConnectionInfo& c) {
  return {c.user,   c.serverHost, c.serverPort, c.serverProto, c.serverIp, c.vpnIp4,
          c.vpnIp6, c.gateway4,   c.gateway6,   c.clientIp,    c.tunName};
}

// The lines the engine leaves out of the daemon's profile are named in the
// run's log as it starts, before the driver's own lines.
TEST(ClientRules, IgnoredProfileLinesAreLoggedWhenTheRunStarts) {
  // The script writes one log line and then fails, so run() returns soon after the driver's own
  // line is logged.
  ScopedScript engine(Script().log("driver line").fail("END", "the script ends here"));
  RecordingClient client;
  ASSERT_FALSE(
      client.evaluate(std::string(kMinimalProfile) + "fast-io\nuser nobody\nscript-security 2\n").error);
  // Evaluation logs nothing, even for lines it will ignore; the notices appear only once run()
  // starts.
  EXPECT_TRUE(client.logs().empty());
  client.run();
  EXPECT_THAT(
      client.logs(),
      ElementsAre(
          "ignoring \"user\" (profile line 7): the engine runs the daemon under an account of its own\n",
          "ignoring \"script-security\" (profile line 8): scripts never run here\n", "driver line\n"));
}

TEST(ClientRules, StopIsIgnoredBeforeTheReadyPointAndEndsTheRunAfterIt) {
  ScopedScript engine(Script().event(EventType::WAIT).ready().event(EventType::CONNECTING).waitForStop());
  RecordingClient client;
  client.stop();  // no run at all: nothing happens
  // The connect thread stays before the ready point until this thread's
  // stop() has returned.
  std::promise<void> stopped;
  // This blocks the connect thread at WAIT until the promise is set, so the stop() below is sure
  // to land before the ready point.
  client.onEvent = [&](const openvpn::ClientAPI::Event& e) {
    if (e.name == "WAIT") stopped.get_future().wait();
  };
  client.evaluate();
  auto run = client.start();
  // This waits for one WAIT event to have been delivered.
  ASSERT_TRUE(client.waitFor("WAIT", 1));
  EXPECT_FALSE(client.ready());
  client.stop();
  // This releases the connect thread, which then carries on to ready, CONNECTING and waitForStop.
  stopped.set_value();

  auto trace = engine.trace();
  ASSERT_TRUE(trace->awaitWaiting(10s));  // the run went on past the pause
  EXPECT_TRUE(client.ready());
  // Zero stop requests at the driver means the early stop was dropped, not held back until the
  // ready point.
  EXPECT_EQ(trace->stopRequests(), 0);

  // This stop comes after the ready point, so it reaches the driver and ends waitForStop.
  client.stop();
  client.stop();  // idempotent
  ConnectResult result = resultOf(run);
  EXPECT_FALSE(result.error);
  // The script itself lists no DISCONNECTED event.
  EXPECT_THAT(client.eventNames(), ElementsAre("WAIT", "CONNECTING", "DISCONNECTED"));
  // At least one stop reached the driver; the repeated stops may or may not be passed on.
  EXPECT_GE(trace->stopRequests(), 1);
  client.stop();                // after the run: still harmless
  EXPECT_TRUE(client.ready());  // never cleared
}

TEST(ClientRules, StopInsideTheEventCallbackReturnsAtOnce) {
  ScopedScript engine(Script()
                          .event(EventType::WAIT)
                          .ready()
                          .event(EventType::CONNECTING)
                          .connected(connectionInfo("a"))
                          .waitForStop());
  RecordingClient client;
  // Only the connect thread, through onEvent, touches this vector, so it needs no lock.
  std::vector<std::string> order;  // connect thread only
  client.onEvent = [&](const openvpn::ClientAPI::Event& e) {
    order.push_back(e.name);
    if (e.name == "WAIT" || e.name == "CONNECTING") {
      // At WAIT the stop is dropped because the run is before the ready point. At CONNECTING it is
      // accepted, yet stop() still returns inside the callback rather than waiting for the run to
      // end.
      client.stop();  // before the ready point, then after it
      order.push_back("stop returned");
    }
  };
  client.evaluate();
  auto run = client.start();
  ConnectResult result = resultOf(run);
  EXPECT_FALSE(result.error);
  // The stop took effect once the CONNECTING callback had finished.
  EXPECT_THAT(order, ElementsAre("WAIT", "stop returned", "CONNECTING", "stop returned", "DISCONNECTED"));
  // Exactly one request reached the driver, the one made at CONNECTING.
  EXPECT_EQ(engine.trace()->stopRequests(), 1);
  EXPECT_EQ(client.strayCallbacks(), 0);
}

TEST(ClientRules, ReconnectNeedsTheReadyPointAndAReportedConnection) {
  // There is one script per client, in creation order, so engine.trace(i) belongs to the client of
  // loop pass i.
  ScopedScript engine(std::vector<Script>{
      Script()
          .event(EventType::WAIT)  // neither ready nor connected
          .ready()
          .event(EventType::CONNECTING)  // ready, not connected
          .connected(connectionInfo("a"))
          .waitForStop(),
      Script()
          .connected(connectionInfo("a"))
          .event(EventType::WARN)  // connected, not ready
          .ready()
          .waitForStop(),
  });
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    RecordingClient client;
    // With no run yet, this reconnect is dropped.
    client.reconnect(0);  // no run yet
    client.onEvent = [&](const openvpn::ClientAPI::Event& e) {
      if (e.name == "WAIT" || e.name == "CONNECTING" || e.name == "WARN") client.reconnect(0);
    };
    client.evaluate();
    auto run = client.start();
    auto trace = engine.trace(i);
    ASSERT_TRUE(trace->awaitWaiting(10s));
    EXPECT_TRUE(trace->reconnectRequests().empty());

    // Both the ready point and a reported connection now hold, so the argument 0 is passed through
    // to the driver.
    client.reconnect(0);
    ASSERT_TRUE(trace->awaitWaiting(10s));
    EXPECT_THAT(trace->reconnectRequests(), ElementsAre(0));
    // RECONNECTING appears in neither script.
    EXPECT_THAT(client.eventNames(), Contains("RECONNECTING"));

    client.stop();
    EXPECT_FALSE(resultOf(run).error);
    // After the run has ended, reconnect is dropped again, so the list still holds the single 0.
    client.reconnect(0);  // the run has ended
    EXPECT_THAT(trace->reconnectRequests(), ElementsAre(0));
  }
}

TEST(ClientRules, ASecondConnectFailsAtOnceAndLeavesTheFirstRunning) {
  ScopedScript engine(Script()
                          .ready()
                          .connected(connectionInfo("a"))
                          .waitForReconnect()
                          .event(EventType::INFO, "dropped")
                          .event(EventType::RECONNECTING)
                          .connected(connectionInfo("b"))
                          .waitForStop());
  RecordingClient client;
  client.evaluate();
  auto run = client.start();
  auto trace = engine.trace();
  // The run now sits at waitForReconnect, connected to "a".
  ASSERT_TRUE(trace->awaitWaiting(10s));

  // As a second run of the same client would: evaluate again, then connect.
  EXPECT_FALSE(client.evaluate(kMinimalProfile, /*info=*/true).error);
  // connect() is refused at once while the first run is live. It comes back with an error and a
  // non-empty status rather than blocking.
  ConnectResult second = client.connect();
  EXPECT_TRUE(second.error);
  EXPECT_EQ(second.message, kAttachedOnce);
  EXPECT_FALSE(second.status.empty());

  // The first run goes on with the settings it started with.
  client.reconnect(1);
  ASSERT_TRUE(trace->awaitWaiting(10s));
  EXPECT_THAT(trace->reconnectRequests(), ElementsAre(1));
  EXPECT_EQ(client.connectionInfo().serverHost, "b");
  EXPECT_THAT(client.eventNames(), Not(Contains("INFO")));
  client.stop();
  EXPECT_FALSE(resultOf(run).error);
  EXPECT_EQ(trace->config().info, false);

  // The client's one connect is used up even after its run has finished.
  EXPECT_EQ(client.connect().message, kAttachedOnce);  // after the run, too
}

TEST(ClientRules, ConnectionInformationOutlivesADisconnectUntilTheNextReport) {
  ScopedScript engine(Script()
                          .ready()
                          .connected(connectionInfo("first"))
                          .waitForReconnect()
                          .event(EventType::RECONNECTING)
                          .event(EventType::DISCONNECTED)
                          .waitForReconnect()
                          .connected(connectionInfo("second"))
                          .waitForStop());
  RecordingClient client;
  // Before any report, the information is undefined.
  EXPECT_FALSE(client.connectionInfo().defined);
  client.evaluate();
  auto run = client.start();
  auto trace = engine.trace();
  ASSERT_TRUE(trace->awaitWaiting(10s));

  ConnectionInfo first = client.connectionInfo();
  EXPECT_TRUE(first.defined);
  EXPECT_EQ(valuesOf(first), valuesOf(connectionInfo("first")));
  // The CONNECTED event carries the same values.
  const std::string info = client.events().back().info;
  for (const std::string& value : valuesOf(first)) EXPECT_THAT(info, HasSubstr(value));

  // The script answers with RECONNECTING and DISCONNECTED, then waits again, and the stored
  // information is kept through the disconnect.
  client.reconnect(0);
  ASSERT_TRUE(trace->awaitWaiting(10s));
  EXPECT_EQ(client.eventNames().back(), "DISCONNECTED");
  EXPECT_EQ(valuesOf(client.connectionInfo()), valuesOf(first));

  client.reconnect(0);  // still allowed: a connection was reported
  ASSERT_TRUE(trace->awaitWaiting(10s));
  EXPECT_EQ(client.connectionInfo().serverHost, "second");

  client.stop();
  EXPECT_FALSE(resultOf(run).error);
  // The last report stays readable after the run has ended.
  EXPECT_TRUE(client.connectionInfo().defined);
  EXPECT_EQ(valuesOf(client.connectionInfo()), valuesOf(connectionInfo("second")));
}

TEST(ClientRules, ConnectionInformationIsSafeToReadWhileReplaced) {
  constexpr int kReports = 500;
  auto report = [](int i) {
    ConnectionInfo info;
    // Report i has every field set to the same string, so a read whose fields differ caught a
    // report half replaced.
    info.user = info.serverHost = info.serverPort = info.serverProto = info.serverIp = info.vpnIp4 =
        info.vpnIp6 = info.gateway4 = info.gateway6 = info.clientIp = info.tunName = std::to_string(i);
    return info;
  };
  // The reports are replaced only once the reader is reading.
  Script script = Script().ready().connected(report(0)).waitForReconnect();
  for (int i = 1; i < kReports; ++i) script.connected(report(i));
  ScopedScript engine(script.waitForStop());
  RecordingClient client;
  client.evaluate();

  std::atomic<int> seen{0};
  std::atomic<int> mixed{0};
  // The reader loops until it is stopped, skipping reads made before the first report is defined.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      ConnectionInfo info = client.connectionInfo();
      if (!info.defined) continue;
      seen.fetch_add(1);
      for (const std::string& value : valuesOf(info)) {
        if (value != info.user) mixed.fetch_add(1);
      }
    }
  });
  auto run = client.start();
  auto trace = engine.trace();
  ASSERT_TRUE(trace->awaitWaiting(10s));
  while (seen.load() == 0) std::this_thread::yield();
  client.reconnect(0);
  ASSERT_TRUE(trace->awaitWaiting(10s));
  client.stop();
  EXPECT_FALSE(resultOf(run).error);
  // The reader is stopped and joined before the checks, so mixed holds its final value.
  reader.request_stop();
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  // The last report played is kReports - 1, that is 499.
  EXPECT_EQ(client.connectionInfo().user, std::to_string(kReports - 1));
}

TEST(ClientRules, StatisticsAreZeroUntilTheReadyPoint) {
  // BYTES_IN and TRANSPORT_ERROR happen before the ready point. onReconnect plays RECONNECTING
  // when a reconnect is asked for.
  ScopedScript engine(Script()
                          .counter(Counter::BYTES_IN, 1000)
                          .event(EventType::TRANSPORT_ERROR)
                          .event(EventType::WAIT)
                          .ready()
                          .counter(Counter::TUN_PACKETS_OUT, 7)
                          .connected(connectionInfo("a"))
                          .waitForStop()
                          .onReconnect(Script().event(EventType::RECONNECTING)));
  RecordingClient client;
  // statistics() returns 76 counters, all zero before any run.
  const std::vector<int64_t> zeros(76, 0);
  EXPECT_EQ(client.statistics(), zeros);
  std::vector<int64_t> beforeReady;
  client.onEvent = [&](const openvpn::ClientAPI::Event& e) {
    // The WAIT snapshot is taken after BYTES_IN=1000 and TRANSPORT_ERROR have happened, yet it
    // must still be all zeros.
    if (e.name == "WAIT") beforeReady = client.statistics();
  };
  client.evaluate();
  auto run = client.start();
  auto trace = engine.trace();
  ASSERT_TRUE(trace->awaitWaiting(10s));
  EXPECT_EQ(beforeReady, zeros);

  // The reconnect plays RECONNECTING, which moves N_RECONNECT to 1.
  client.reconnect(0);
  ASSERT_TRUE(trace->awaitWaiting(10s));
  auto stats = client.statistics();
  ASSERT_EQ(stats.size(), 76u);
  // A Counter value is the index of its entry in the vector.
  auto at = [&](Counter c) { return stats[static_cast<size_t>(c)]; };
  EXPECT_EQ(at(Counter::BYTES_IN), 1000);  // set before the ready point
  EXPECT_EQ(at(Counter::TUN_PACKETS_OUT), 7);
  EXPECT_EQ(at(Counter::TRANSPORT_ERROR), 1);  // counted by its event
  EXPECT_EQ(at(Counter::N_RECONNECT), 1);      // RECONNECTING
  EXPECT_EQ(at(Counter::BYTES_OUT), 0);

  client.stop();
  EXPECT_FALSE(resultOf(run).error);
  // Counters keep their values after the run has ended.
  EXPECT_EQ(client.statistics()[static_cast<size_t>(Counter::BYTES_IN)], 1000);
}

TEST(ClientRules, InfoEventsOnlyWithTheSwitch) {
  ScopedScript engine(Script().event(EventType::INFO, "abc").event(EventType::WARN, "warned"));
  // With the switch off, INFO is dropped while WARN is still delivered; with it on, both arrive in
  // script order.
  for (bool info : {false, true}) {
    RecordingClient client;
    client.evaluate(kMinimalProfile, info);
    // The script ends without a fail step, so run() reports no error.
    EXPECT_FALSE(client.run().error);
    if (info) {
      ASSERT_THAT(client.eventNames(), ElementsAre("INFO", "WARN"));
      EXPECT_EQ(client.events()[0].info, "abc");
    } else {
      EXPECT_THAT(client.eventNames(), ElementsAre("WARN"));
    }
  }
}

TEST(ClientRules, ExceptionsLeaveConnectUnchanged) {
  // The first script raises an engine exception after a connection is reported. The second raises
  // a standard exception before the ready point.
  ScopedScript engine(std::vector<Script>{
      Script().ready().connected(connectionInfo("a")).raise(openvpn::Exception("engine broke")),
      Script().raise(std::runtime_error("something else broke")),
  });
  {
    RecordingClient client;
    client.evaluate();
    try {
      client.run();
      ADD_FAILURE() << "connect() returned";
    } catch (const openvpn::Exception& e) {
      EXPECT_STREQ(e.what(), "engine broke");
    }
    // The connection reported before the throw stays readable.
    EXPECT_TRUE(client.connectionInfo().defined);
    // A connect that threw still counts as the client's one connect.
    EXPECT_EQ(client.connect().message, kAttachedOnce);
  }
  {
    RecordingClient client;
    client.evaluate();
    try {
      client.run();
      ADD_FAILURE() << "connect() returned";
    } catch (const openvpn::Exception&) {
      ADD_FAILURE() << "a standard exception became an engine exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "something else broke");
    }
    // awaitReady returns false because the run ended without reaching the ready point.
    EXPECT_FALSE(client.awaitReady(10s));  // ends with the run, long before the time-out
  }
}

TEST(ClientRules, AwaitReadyEndsAtTheReadyPointOrWithTheRun) {
  // Both scripts pause 100 ms first, so awaitReady really waits. The first script then reaches
  // ready; the second fails instead.
  ScopedScript engine(std::vector<Script>{
      Script().pause(100ms).ready().waitForStop(),
      Script().pause(100ms).fail("CONNECTION_TIMEOUT", "gave up"),
  });
  for (bool reachesReady : {true, false}) {
    SCOPED_TRACE(reachesReady);
    RecordingClient client;
    // Without a run, awaitReady simply times out after 10 ms and returns false.
    EXPECT_FALSE(client.awaitReady(10ms));
    client.evaluate();
    auto run = client.start();
    // No time-out at all: the wait ends with the run at the latest.
    EXPECT_EQ(client.awaitReady(std::chrono::milliseconds::max()), reachesReady);
    // After a failed run, stop() does nothing harmful.
    client.stop();
    ConnectResult result = resultOf(run);
    EXPECT_EQ(result.error, !reachesReady);
  }
}

}  // namespace
}  // namespace quorvel::testing
