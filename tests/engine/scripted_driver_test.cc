// The scripted driver itself: what a script plays, how stops and reconnects
// change its course, and how scripts are handed to clients.
#include "openvpn/engine/scripted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "recording_client.h"

namespace quorvel::testing {

using namespace std::chrono_literals;
namespace {

using openvpn::ClientAPI::ConnectResult;
using openvpn::engine::Counter;
using openvpn::engine::EventType;
using openvpn::engine::ScopedScript;
using openvpn::engine::Script;
using ::testing::ElementsAre;

// Looks up one counter by the enumeration's numeric value; at() throws std::out_of_range when the
// statistics hold fewer entries than that index, so a missing counter fails the test instead of
// reading past the end.
int64_t statistic(const RecordingClient& client, Counter counter) {
  return client.statistics().at(static_cast<size_t>(counter));
}

// One script with every kind of step. Only the event steps and the connected step produce events;
// log, counter, ready and the ask steps add none. The closing fail step decides the result.
TEST(ScriptedDriver, PlaysItsStepsInOrderOnTheConnectThread) {
  openvpn::ClientAPI::Event custom{true, false, "CUSTOM_EVENT", "custom info"};
  ScopedScript engine(Script()
                          .log("without newline")
                          .event(EventType::RESOLVE, "resolving")
                          .counter(Counter::BYTES_IN, 42)
                          .ready()
                          .event(custom)
                          .log("with newline\n")
                          .connected(connectionInfo("vpn.example.net"))
                          .askPauseOnConnectionTimeout()
                          .askCertificate("my-alias")
                          .askSignature("my-alias", "ZGF0YQ==", "RSA_PKCS1_PADDING")
                          .askSocketProtect(7, "192.0.2.10", false)
                          .fail("SCRIPT_END", "the script ends here"));
  RecordingClient client;
  // Setting the answer to true tells it apart from a default of false, so trace->pauseAnswers()
  // shows that the driver asked and kept the client's reply.
  client.pauseAnswer = true;
  // The script plays only from connect(), so evaluation must come first; ASSERT ends the test at
  // once if the profile is rejected.
  ASSERT_FALSE(client.evaluate().error);

  ConnectResult result = client.run();

  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.status, "SCRIPT_END");
  EXPECT_EQ(result.message, "the script ends here");
  // Three events only: the RESOLVE step, the custom event and the CONNECTED step.
  EXPECT_THAT(client.eventNames(), ElementsAre("RESOLVE", "CUSTOM_EVENT", "CONNECTED"));
  EXPECT_EQ(client.events()[0].info, "resolving");
  EXPECT_TRUE(client.events()[1].error);
  EXPECT_FALSE(client.events()[1].fatal);
  EXPECT_EQ(client.events()[1].info, "custom info");
  // A log step without a trailing newline arrives with one added, while one that already ends in a
  // newline is not doubled.
  EXPECT_THAT(client.logs(), ElementsAre("without newline\n", "with newline\n"));
  EXPECT_EQ(statistic(client, Counter::BYTES_IN), 42);
  EXPECT_EQ(client.connectionInfo().serverHost, "vpn.example.net");
  // Every callback came on the thread that called connect().
  EXPECT_EQ(client.strayCallbacks(), 0);

  // The trace holds the driver's own side: what it was handed and what it got back from the
  // client's callbacks.
  auto trace = engine.trace();
  ASSERT_NE(trace, nullptr);
  EXPECT_TRUE(trace->started());
  EXPECT_TRUE(trace->finished());
  // The config passed on at connect time carries the profile that evaluate() used by default.
  EXPECT_EQ(trace->config().profile, kMinimalProfile);
  EXPECT_THAT(trace->pauseAnswers(), ElementsAre(true));
  ASSERT_EQ(trace->certificateRequests().size(), 1u);
  EXPECT_EQ(trace->certificateRequests()[0].cert, "cert for my-alias");
  ASSERT_EQ(trace->signatureRequests().size(), 1u);
  // The client answers with algorithm, colon, data, so "RSA_PKCS1_PADDING" and "ZGF0YQ==" come
  // back joined as shown.
  EXPECT_EQ(trace->signatureRequests()[0].signature, "RSA_PKCS1_PADDING:ZGF0YQ==");
  EXPECT_THAT(trace->socketProtectAnswers(), ElementsAre(true));  // the client's default
}

// A script that runs out of steps without a fail step ends connect() with no error and an empty
// status and message.
TEST(ScriptedDriver, ScriptWithoutEndingStepSucceeds) {
  ScopedScript engine(Script().event(EventType::WARN));
  RecordingClient client;
  client.evaluate();
  ConnectResult result = client.run();
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.status, "");
  EXPECT_EQ(result.message, "");
}

// A stop request drops whatever is left after waitForStop, or after a pause, and plays the stop
// steps instead. The default stop steps deliver DISCONNECTED and succeed, so the WARN step is
// never reached.
TEST(ScriptedDriver, StopStepsReplaceTheRestOfTheScript) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> events;
    ConnectResult result;
  };
  // Each case builds on this ready-and-connected start.
  Script base = Script().ready().connected(connectionInfo("a"));
  // In the third case the stop cuts a ten-minute pause short; otherwise collecting the result
  // would stall for minutes.
  std::vector<Case> cases = {
      {"default stop steps",
       Script(base).waitForStop().event(EventType::WARN),
       {"CONNECTED", "DISCONNECTED"},
       {}},
      {"own stop steps",
       Script(base).waitForStop().onStop(
           Script().event(EventType::CLIENT_HALT, "halted").fail("HALTED", "stopped by script")),
       {"CONNECTED", "CLIENT_HALT"},
       {true, "HALTED", "stopped by script"}},
      {"stop ends a long pause",
       Script(base).pause(std::chrono::minutes(10)).event(EventType::WARN),
       {"CONNECTED", "DISCONNECTED"},
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedScript engine(c.script);
    RecordingClient client;
    client.evaluate();
    auto run = client.start();
    // Stopping only after CONNECTED has been recorded makes the stop land while the script waits,
    // after every earlier step has played.
    ASSERT_TRUE(client.waitFor("CONNECTED", 1));
    client.stop();
    ConnectResult result = resultOf(run);
    EXPECT_EQ(result.error, c.result.error);
    EXPECT_EQ(result.status, c.result.status);
    EXPECT_EQ(result.message, c.result.message);
    EXPECT_EQ(client.eventNames(), c.events);
    // One stop request per case reached the driver.
    EXPECT_EQ(engine.trace()->stopRequests(), 1);
  }
}

// waitForReconnect holds the script until a reconnect request arrives, then carries on with the
// following steps of the same script.
TEST(ScriptedDriver, WaitForReconnectGoesOnWithTheScript) {
  ScopedScript engine(Script()
                          .ready()
                          .connected(connectionInfo("first"))
                          .waitForReconnect()
                          .event(EventType::RECONNECTING)
                          .connected(connectionInfo("second"))
                          .waitForStop());
  RecordingClient client;
  client.evaluate();
  auto run = client.start();
  auto trace = engine.trace();
  // Returns once the driver sits in a waiting step, here waitForReconnect.
  ASSERT_TRUE(trace->awaitWaiting(10s));

  // The request's argument, 3, is kept as given. The script then plays RECONNECTING and the second
  // CONNECTED and stops at waitForStop, which the next await catches.
  client.reconnect(3);
  ASSERT_TRUE(trace->awaitWaiting(10s));
  EXPECT_EQ(client.connectionInfo().serverHost, "second");
  EXPECT_THAT(trace->reconnectRequests(), ElementsAre(3));

  client.stop();
  EXPECT_FALSE(resultOf(run).error);
  // The stop at waitForStop adds the default DISCONNECTED.
  EXPECT_THAT(client.eventNames(), ElementsAre("CONNECTED", "RECONNECTING", "CONNECTED", "DISCONNECTED"));
}

// With no reconnect steps of its own, a reconnect request during waitForStop plays default steps:
// RECONNECTING, a delay of the requested seconds, then CONNECTED again.
TEST(ScriptedDriver, DefaultReconnectStepsConnectAgainAfterTheDelay) {
  ScopedScript engine(Script().ready().connected(connectionInfo("a")).waitForStop());
  RecordingClient client;
  client.evaluate();
  auto run = client.start();
  auto trace = engine.trace();
  ASSERT_TRUE(trace->awaitWaiting(10s));

  auto asked = std::chrono::steady_clock::now();
  client.reconnect(1);
  ASSERT_TRUE(trace->awaitWaiting(10s));
  // reconnect(1) asks for one second, so at least 1 s passes before the driver is waiting again.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_THAT(client.eventNames(), ElementsAre("CONNECTED", "RECONNECTING", "CONNECTED"));
  // The second CONNECTED carries the same info as the first.
  EXPECT_EQ(client.events()[2].info, client.events()[0].info);

  client.stop();
  EXPECT_FALSE(resultOf(run).error);
}

// onReconnect steps replace the default ones, play once for each request and add no delay.
TEST(ScriptedDriver, OwnReconnectStepsArePlayedPerRequest) {
  ScopedScript engine(
      Script()
          .ready()
          .connected(connectionInfo("a"))
          .waitForStop()
          .onReconnect(Script().event(EventType::RECONNECTING).connected(connectionInfo("b"))));
  RecordingClient client;
  client.evaluate();
  auto run = client.start();
  auto trace = engine.trace();
  ASSERT_TRUE(trace->awaitWaiting(10s));

  client.reconnect(1);
  // Both requests go out back to back; the events show that each one played the onReconnect steps
  // in full.
  client.reconnect(1);
  ASSERT_TRUE(trace->awaitWaiting(10s));  // both requests played, no delay
  EXPECT_THAT(client.eventNames(),
              ElementsAre("CONNECTED", "RECONNECTING", "CONNECTED", "RECONNECTING", "CONNECTED"));
  // The host comes from the reconnect script's connected step.
  EXPECT_EQ(client.connectionInfo().serverHost, "b");

  client.stop();
  EXPECT_FALSE(resultOf(run).error);
}

// With a list of scripts, each new client takes the next one, and the last is reused once the list
// runs out: three clients get ONE, TWO, TWO.
TEST(ScriptedDriver, ClientsTakeTheScriptsInTurn) {
  ScopedScript engine(std::vector<Script>{Script().fail("ONE", "first"), Script().fail("TWO", "second")});
  std::vector<std::string> statuses;
  for (int i = 0; i < 3; ++i) {
    RecordingClient client;
    client.evaluate();
    statuses.push_back(client.run().status);
  }
  EXPECT_THAT(statuses, ElementsAre("ONE", "TWO", "TWO"));
  // The count is of clients, so it reaches 3 with only two scripts.
  EXPECT_EQ(engine.clientCount(), 3u);
  // trace(2) belongs to the third client; trace(3) has no client behind it.
  EXPECT_NE(engine.trace(2), nullptr);
  EXPECT_EQ(engine.trace(3), nullptr);
}

// While the inner ScopedScript lives, new clients get its script. Once it leaves scope, the outer
// one applies again.
TEST(ScriptedDriver, AnInnerScriptGivesWayToTheOuterOne) {
  ScopedScript outer(Script().fail("OUTER", "outer"));
  {
    ScopedScript inner(Script().fail("INNER", "inner"));
    RecordingClient client;
    client.evaluate();
    EXPECT_EQ(client.run().status, "INNER");
  }
  RecordingClient client;
  client.evaluate();
  EXPECT_EQ(client.run().status, "OUTER");
  // The client that ran under the inner script is not counted by the outer one.
  EXPECT_EQ(outer.clientCount(), 1u);
}

// A raise step makes connect() throw the given exception out of run(), and the trace still marks
// the script as finished.
TEST(ScriptedDriver, RaisesTheGivenException) {
  ScopedScript engine(Script().ready().raise(std::out_of_range("no such thing")));
  RecordingClient client;
  client.evaluate();
  EXPECT_THROW(client.run(), std::out_of_range);
  EXPECT_TRUE(engine.trace()->finished());
}

}  // namespace
}  // namespace quorvel::testing
