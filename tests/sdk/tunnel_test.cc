// The tunnel run, its events, stop and reconnect, and the queries, through
// the class interface with the engine's scripted driver; and the daemon that
// the real driver is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "quorvel/client.h"
#include "sdk_fixture.h"
#include "tunnel_fixture.h"

namespace {

namespace sdk = quorvel::rpc::sdk;
using openvpn::engine::Counter;
using openvpn::engine::EventType;
using openvpn::engine::ScopedScript;
using openvpn::engine::Script;
using quorvel::Client;
using quorvel::status;
using quorvel::testing::Background;
using quorvel::testing::eventually;
using quorvel::testing::LogCapture;
using quorvel::testing::LogLine;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const status kSuccess(0, "success", "");

std::string closingLine(const status& s) {
  return "vpn thread returned an error, code " + std::to_string(s.code) + ", message \"" + s.message + "\"";
}

// The run-state name, as a refused reconnect reports it (only where
// Reconnect is refused: not while connected).
std::string refusedState(Client& client) {
  status s = client.Reconnect();
  EXPECT_EQ(s.code, 1210);
  return s.message;
}

bool hasEntry(const std::vector<LogLine>& entries, const std::string& level, const std::string& message) {
  for (const LogLine& entry : entries) {
    if (entry.level == level && entry.message == message) return true;
  }
  return false;
}

class TunnelTest : public quorvel::testing::BackendTest {
 protected:
  quorvel::ClientConfig config(bool exitOnError = false) const {
    quorvel::ClientConfig cfg = BackendTest::config();
    cfg.exitOnError = exitOnError;
    return cfg;
  }
  // A client made while `engine` is installed, logged in.
  std::unique_ptr<Client> loggedIn(bool exitOnError = false) {
    auto client = std::make_unique<Client>(config(exitOnError));
    EXPECT_EQ(client->Login("alice", "secret", std::nullopt, {}), kSuccess);
    return client;
  }
  Background<status> waitOn(Client& client) {
    return Background<status>([&client] { return client.Wait(); }, [&client] { client.Logout(); });
  }
};

TEST_F(TunnelTest, WaitWithoutALoginIsRefused) {
  ScopedScript engine(Script().ready().waitForStop());
  Client client(config());
  LogCapture log;
  EXPECT_EQ(client.Wait(), status(1210, "wrong client state [void]", ""));
  EXPECT_THAT(log.messages(), ElementsAre("run VPN background routine"));
  EXPECT_FALSE(engine.trace()->started());

  // Also after a failed login.
  backend.answerSDKAuth(quorvel::testing::Answer<sdk::AuthResult>::failing(
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
  EXPECT_EQ(client.Login("alice", "secret", std::nullopt, {}).code, 1202);
  EXPECT_EQ(client.Wait(), status(1210, "wrong client state [void]", ""));
  EXPECT_FALSE(engine.trace()->started());
}

TEST_F(TunnelTest, ARunStoppedFromAnotherThreadSucceeds) {
  ScopedScript engine(Script()
                          .ready()
                          .event(EventType::CONNECTING)
                          .connected(quorvel::testing::connectionInfo())
                          .waitForStop());
  auto client = loggedIn();
  EXPECT_EQ(refusedState(*client), "wrong client state [login_done]");
  LogCapture log;
  auto run = waitOn(*client);
  ASSERT_TRUE(engine.trace() && eventually([&] { return engine.trace()->awaitWaiting(10ms); }));
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(client->CurrentState(), "CONNECTED");

  EXPECT_EQ(client->Logout(), kSuccess);
  EXPECT_FALSE(client->Connected()) << "stopped, though the tunnel may still be winding down";
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(run.result(), kSuccess);
  EXPECT_EQ(engine.trace()->stopRequests(), 1);
  EXPECT_EQ(client->CurrentState(), "DISCONNECTED");

  std::vector<std::string> messages = log.messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "run VPN background routine");
  EXPECT_EQ(messages[1], "evaluate openvpn config");
  EXPECT_EQ(messages[2], "sync start mode, call vpn routine in place");
  EXPECT_THAT(messages, Contains("new event <CONNECTING>, info <>"));
  EXPECT_THAT(messages, Contains("logout VPN service, start mode 2"));
  EXPECT_THAT(messages, Contains("new event <DISCONNECTED>, info <>"));
  EXPECT_EQ(messages.back(), closingLine(kSuccess));

  // The run handed the engine the profile with both switches on and the
  // engine's defaults otherwise.
  openvpn::ClientAPI::Config given = engine.trace()->config();
  EXPECT_EQ(given.profile,
            "client\ndev tun\n<connection>\nremote vpn1.quorvel.test 1194 udp\n</connection>\n"
            "<ca>\n-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n</ca>\n"
            "<cert>\n-----BEGIN CERTIFICATE-----\nQ0VSVA==\n-----END CERTIFICATE-----\n</cert>\n"
            "<key>\n-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n</key>\n"
            "keepalive 10 60\n");
  EXPECT_TRUE(given.info);
  EXPECT_TRUE(given.wintun);
  EXPECT_EQ(given.connectTimeoutSeconds, openvpn::ClientAPI::Config().connectTimeoutSeconds);

  // A client runs its tunnel once.
  std::string after = refusedState(*client);
  EXPECT_THAT(after, ::testing::AnyOf("wrong client state [exited]", "wrong client state [stopped]"));
  status again = client->Wait();
  EXPECT_EQ(again.code, 1210);
  EXPECT_THAT(again.message, ::testing::AnyOf("wrong client state [exited]", "wrong client state [stopped]"));
}

TEST_F(TunnelTest, AConnectFailureIsReportedWithTheEnginesMessageAndLabel) {
  ScopedScript engine(Script().ready().event(EventType::RESOLVE).fail("RESOLVE_ERROR", "no such host"));
  auto client = loggedIn();
  LogCapture log;
  status expected(1208, "no such host", "RESOLVE_ERROR");
  EXPECT_EQ(client->Wait(), expected);
  EXPECT_EQ(log.messages().back(), closingLine(expected));
  EXPECT_EQ(refusedState(*client), "wrong client state [exited]");
  EXPECT_FALSE(client->GetTunnelInfo().defined);
}

TEST_F(TunnelTest, ExceptionsOutOfTheEngineBecomeInternalErrors) {
  {
    ScopedScript engine(Script().ready().raise(openvpn::Exception("tun device vanished")));
    auto client = loggedIn();
    LogCapture log;
    EXPECT_EQ(client->Wait(), status(1208, "openvpn fatal error", "tun device vanished"));
    EXPECT_TRUE(hasEntry(log.entries(), "error", "openvpn exception tun device vanished"));
    EXPECT_EQ(refusedState(*client), "wrong client state [exited]");
  }
  {
    ScopedScript engine(Script().ready().raise(std::runtime_error("out of sockets")));
    auto client = loggedIn();
    LogCapture log;
    EXPECT_EQ(client->Wait(), status(1208, "openvpn interrupted by exception", "out of sockets"));
    EXPECT_THAT(log.text(), Not(HasSubstr("openvpn exception")));
    EXPECT_EQ(refusedState(*client), "wrong client state [exited]");
  }
}

TEST_F(TunnelTest, AProfileTheEngineRejectsStillGoesToTheConnect) {
  sdk::ConfigResponse noServers = quorvel::testing::defaultConfigResponse();
  noServers.mutable_config()->clear_server();
  backend.answerRequireConfig(quorvel::testing::Answer<sdk::ConfigResponse>::replying(noServers));
  ScopedScript engine(Script().ready().waitForStop());
  auto client = loggedIn();
  LogCapture log;
  status result = client->Wait();
  EXPECT_EQ(result.code, 1208);
  EXPECT_EQ(result.details, "CONFIG_ERROR");
  EXPECT_FALSE(result.message.empty());
  EXPECT_THAT(log.messages(), Contains("sync start mode, call vpn routine in place"));
  EXPECT_EQ(refusedState(*client), "wrong client state [exited]");
}

TEST_F(TunnelTest, ASecondRunOnTheSameClientFailsInTheEngine) {
  ScopedScript engine(Script().ready().succeed());
  auto client = loggedIn();
  EXPECT_EQ(client->Wait(), kSuccess);
  ASSERT_EQ(client->Login("alice", "secret", std::nullopt, {}), kSuccess);
  status second = client->Wait();
  EXPECT_EQ(second.code, 1208);
  EXPECT_THAT(second.message, HasSubstr("only once"));
}

TEST_F(TunnelTest, EventsKeepTheStateTextAndAreLogged) {
  ScopedScript engine(Script()
                          .ready()
                          .event(EventType::INFO, "abc")
                          .event(EventType::TRANSPORT_ERROR, "link down")
                          .event(EventType::AUTH_FAILED, "bad creds")
                          .waitForStop());
  auto client = loggedIn();
  EXPECT_EQ(client->CurrentState(), "undefined");
  LogCapture log;
  auto run = waitOn(*client);
  ASSERT_TRUE(eventually([&] { return engine.trace() && engine.trace()->awaitWaiting(10ms); }));
  EXPECT_EQ(client->CurrentState(), "AUTH_FAILED");
  // Without exitOnError error events, fatal ones included, do not end the run.
  EXPECT_EQ(engine.trace()->stopRequests(), 0);
  EXPECT_EQ(client->Logout(), kSuccess);
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(run.result(), kSuccess);

  std::vector<LogLine> entries = log.entries();
  EXPECT_TRUE(hasEntry(entries, "info", "new event <INFO>, info <abc>"));
  EXPECT_TRUE(hasEntry(entries, "error", "new error event <TRANSPORT_ERROR>, info <link down>"));
  EXPECT_TRUE(hasEntry(entries, "error", "new error event <AUTH_FAILED>, info <bad creds>"));
  EXPECT_THAT(log.text(), Not(HasSubstr("fatal error handler")));
  EXPECT_THAT(log.text(), Not(HasSubstr("[exit on error]")));
  EXPECT_EQ(client->CurrentState(), "DISCONNECTED");
}

TEST_F(TunnelTest, AnErrorEventWithExitOnErrorEndsTheRunWithItsStatus) {
  // The SDK must stop the run (the pause ends early). While stopping, the
  // engine reports another error event and a failure of its own: the first
  // event's status stands.
  ScopedScript engine(Script()
                          .ready()
                          .connected(quorvel::testing::connectionInfo())
                          .event(EventType::TRANSPORT_ERROR, "link down")
                          .pause(10s)
                          .onStop(Script()
                                      .event(EventType::TUN_ERROR, "while stopping")
                                      .event(EventType::DISCONNECTED)
                                      .fail("STOPPED", "halted")));
  auto client = loggedIn(/*exitOnError=*/true);
  LogCapture log;
  status expected(1208, "TRANSPORT_ERROR", "link down");
  EXPECT_EQ(client->Wait(), expected);
  EXPECT_EQ(engine.trace()->stopRequests(), 1);

  std::vector<LogLine> entries = log.entries();
  auto count = [&](const std::string& message) {
    return std::count(entries.begin(), entries.end(), LogLine{"quorvel", "error", message});
  };
  EXPECT_EQ(count("new error event <TRANSPORT_ERROR>, info <link down>"), 1);
  EXPECT_EQ(count("new error event <TUN_ERROR>, info <while stopping>"), 1);
  // Both error events are logged as such; only the run's first is handled.
  EXPECT_EQ(count("[exit on error] enabled, stop service"), 2);
  EXPECT_EQ(count("fatal error handler triggered by event <TRANSPORT_ERROR>, stopping"), 1);
  EXPECT_EQ(count("fatal error handler triggered by event <TUN_ERROR>, stopping"), 0);
  EXPECT_EQ(log.messages().back(), closingLine(expected));
}

TEST_F(TunnelTest, AFatalEventWithoutTheErrorMarkIsHandledWhateverExitOnErrorSays) {
  ScopedScript engine(
      Script().ready().event(openvpn::ClientAPI::Event{false, true, "CUSTOM_HALT", "why"}).pause(10s));
  auto client = loggedIn(/*exitOnError=*/false);
  LogCapture log;
  EXPECT_EQ(client->Wait(), status(1208, "CUSTOM_HALT", "why"));
  std::vector<LogLine> entries = log.entries();
  EXPECT_TRUE(hasEntry(entries, "error", "new fatal event <CUSTOM_HALT>, info <why>"));
  EXPECT_TRUE(hasEntry(entries, "error", "fatal error handler triggered by event <CUSTOM_HALT>, stopping"));
}

TEST_F(TunnelTest, EachRunOnAThreadHandlesItsOwnFatalEvent) {
  // Two clients run one after the other on this thread; each run ends
  // through its own first error event.
  ScopedScript engine(Script().ready().event(EventType::TRANSPORT_ERROR, "first").pause(10s));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto client = loggedIn(/*exitOnError=*/true);
    LogCapture log;
    EXPECT_EQ(client->Wait(), status(1208, "TRANSPORT_ERROR", "first"));
    EXPECT_EQ(engine.trace(static_cast<size_t>(run))->stopRequests(), 1);
    std::string text = log.text();
    size_t first = text.find("fatal error handler triggered");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("fatal error handler triggered", first + 1), std::string::npos);
  }
}

TEST_F(TunnelTest, CallbacksAnswerNoPauseAndLeaveExternalPkiRequestsAlone) {
  ScopedScript engine(Script()
                          .ready()
                          .askPauseOnConnectionTimeout()
                          .askCertificate("alias-1")
                          .askSignature("alias-1", "ZGF0YQ==", "RSA_PKCS1_PADDING")
                          .askSocketProtect(7, "192.0.2.10", false)
                          .succeed());
  auto client = loggedIn();
  EXPECT_EQ(client->Wait(), kSuccess);
  auto trace = engine.trace();
  EXPECT_THAT(trace->pauseAnswers(), ElementsAre(false));
  ASSERT_EQ(trace->certificateRequests().size(), 1u);
  const auto cert = trace->certificateRequests()[0];
  EXPECT_EQ(cert.alias, "alias-1");
  EXPECT_TRUE(cert.cert.empty() && cert.supportingChain.empty() && !cert.error && cert.errorText.empty());
  ASSERT_EQ(trace->signatureRequests().size(), 1u);
  const auto sign = trace->signatureRequests()[0];
  EXPECT_EQ(sign.data, "ZGF0YQ==");
  EXPECT_TRUE(sign.signature.empty() && !sign.error && sign.errorText.empty());
  EXPECT_THAT(trace->socketProtectAnswers(), ElementsAre(true));
}

TEST_F(TunnelTest, LogoutOutsideARunOnlyWarns) {
  ScopedScript engine(Script().ready().succeed());
  Client fresh(config());
  auto client = loggedIn();
  struct Case {
    Client* client;
    std::string mode;
    std::string name;
  };
  for (const Case& c : {Case{&fresh, "0", "void"}, Case{client.get(), "1", "login_done"}}) {
    LogCapture log;
    EXPECT_EQ(c.client->Logout(), kSuccess);
    std::vector<LogLine> entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "logout VPN service, start mode " + c.mode);
    EXPECT_EQ(entries[1].level, "warning");
    EXPECT_EQ(entries[1].message, "wrong client state " + c.name);
  }
  // Only the stop that found "login_done" is remembered (next case).
  ASSERT_EQ(fresh.Login("alice", "secret", std::nullopt, {}), kSuccess);
  EXPECT_EQ(fresh.Wait(), kSuccess);
  EXPECT_TRUE(engine.trace(0)->started());

  EXPECT_EQ(client->Wait(), kSuccess);
  LogCapture log;
  EXPECT_EQ(client->Logout(), kSuccess);
  EXPECT_TRUE(hasEntry(log.entries(), "warning", "wrong client state exited"));
  EXPECT_EQ(engine.trace(1)->stopRequests(), 0);
}

TEST_F(TunnelTest, ALogoutBeforeTheRunIsRememberedAndTheRunEndsBeforeItBegins) {
  ScopedScript engine(Script().ready().connected(quorvel::testing::connectionInfo()).waitForStop());
  auto client = loggedIn();
  EXPECT_EQ(client->Logout(), kSuccess);
  LogCapture log;
  EXPECT_EQ(client->Wait(), kSuccess);
  EXPECT_FALSE(engine.trace()->started()) << "no tunnel";
  EXPECT_THAT(log.messages(),
              ElementsAre("run VPN background routine", "evaluate openvpn config",
                          "sync start mode, call vpn routine in place",
                          "stopped before the run began, no tunnel is started", closingLine(kSuccess)));
  EXPECT_EQ(refusedState(*client), "wrong client state [exited]");
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->CurrentState(), "undefined");
}

TEST_F(TunnelTest, ANewLoginForgetsARememberedStop) {
  ScopedScript engine(Script().ready().connected(quorvel::testing::connectionInfo()).waitForStop());
  auto client = loggedIn();
  EXPECT_EQ(client->Logout(), kSuccess);
  ASSERT_EQ(client->Login("alice", "secret", std::nullopt, {}), kSuccess);
  auto run = waitOn(*client);
  ASSERT_TRUE(eventually([&] { return engine.trace()->awaitWaiting(10ms); }));
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(client->Logout(), kSuccess);
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(run.result(), kSuccess);
  EXPECT_EQ(engine.trace()->stopRequests(), 1);
}

TEST_F(TunnelTest, LogoutDuringTheStartOfARunWaitsSoTheStopIsNotLost) {
  ScopedScript engine(Script().ready(300ms).connected(quorvel::testing::connectionInfo()).waitForStop());
  auto client = loggedIn();
  auto run = waitOn(*client);
  ASSERT_TRUE(eventually([&] { return engine.trace() && engine.trace()->started(); }));
  EXPECT_EQ(client->Logout(), kSuccess);
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(run.result(), kSuccess);
  EXPECT_EQ(engine.trace()->stopRequests(), 1);
}

TEST_F(TunnelTest, LogoutDoesNotHangWhenTheRunFailsBeforeItsReadyPoint) {
  ScopedScript engine(Script().event(EventType::RESOLVE).pause(300ms).fail("RESOLVE_ERROR", "gone"));
  auto client = loggedIn();
  auto run = waitOn(*client);
  ASSERT_TRUE(eventually([&] { return engine.trace() && engine.trace()->started(); }));
  EXPECT_EQ(client->Logout(), kSuccess);
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(run.result(), status(1208, "gone", "RESOLVE_ERROR"));
  EXPECT_EQ(engine.trace()->stopRequests(), 0);
  EXPECT_EQ(refusedState(*client), "wrong client state [exited]");
}

TEST_F(TunnelTest, ReconnectOnlyOnceConnected) {
  ScopedScript engine(
      Script()
          .ready()
          .event(EventType::CONNECTING)
          .waitForReconnect()
          .connected(quorvel::testing::connectionInfo())
          .waitForStop()
          .onReconnect(Script()
                           .event(EventType::RECONNECTING)
                           .pause(1s)
                           .connected(quorvel::testing::connectionInfo("vpn2.quorvel.test", "bob"))));
  Client fresh(config());
  EXPECT_EQ(fresh.Reconnect(), status(1210, "wrong client state [void]", ""));
  auto client = loggedIn();
  EXPECT_EQ(client->Reconnect(), status(1210, "wrong client state [login_done]", ""));

  auto run = waitOn(*client);
  ASSERT_TRUE(eventually([&] { return engine.trace(1) && engine.trace(1)->awaitWaiting(10ms); }));
  // Running, but not connected yet.
  EXPECT_EQ(client->Reconnect(), status(1210, "wrong client state [sync_started]", ""));
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(client->GetStats().empty());
  EXPECT_FALSE(client->GetTunnelInfo().defined);
  EXPECT_TRUE(engine.trace(1)->reconnectRequests().empty());

  EXPECT_EQ(client->Logout(), kSuccess);
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(client->Reconnect().code, 1210);
}

TEST_F(TunnelTest, ReconnectWhileConnectedKeepsTheRunGoing) {
  ScopedScript engine(
      Script()
          .ready()
          .connected(quorvel::testing::connectionInfo())
          .waitForStop()
          .onReconnect(Script()
                           .event(EventType::RECONNECTING)
                           .pause(1s)
                           .connected(quorvel::testing::connectionInfo("vpn2.quorvel.test", "bob"))));
  auto client = loggedIn();
  auto run = waitOn(*client);
  ASSERT_TRUE(eventually([&] { return engine.trace() && engine.trace()->awaitWaiting(10ms); }));
  EXPECT_EQ(client->Reconnect(), kSuccess);
  ASSERT_TRUE(eventually([&] { return client->CurrentState() == "RECONNECTING"; }));
  // The last connection's data stand while the engine reconnects.
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(client->GetStats().size(), 76u);
  // A second request during the reconnection is passed on as well.
  EXPECT_EQ(client->Reconnect(), kSuccess);
  ASSERT_TRUE(eventually([&] { return client->GetTunnelInfo().user == "bob"; }));
  EXPECT_FALSE(run.finishedWithin(0ms));
  EXPECT_THAT(engine.trace()->reconnectRequests(), ElementsAre(1, 1));

  EXPECT_EQ(client->Logout(), kSuccess);
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(run.result(), kSuccess);
  EXPECT_EQ(client->Reconnect().code, 1210);
}

TEST_F(TunnelTest, QueriesWhileConnectedAndAfterTheRun) {
  openvpn::ClientAPI::ConnectionInfo info = quorvel::testing::connectionInfo();
  ScopedScript engine(Script()
                          .ready()
                          .counter(Counter::BYTES_IN, 1500)
                          .counter(Counter::TUN_PACKETS_OUT, -2)
                          .connected(info)
                          .waitForStop());
  auto client = loggedIn();
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(client->GetStats().empty());
  EXPECT_FALSE(client->GetTunnelInfo().defined);

  auto run = waitOn(*client);
  ASSERT_TRUE(eventually([&] { return engine.trace() && engine.trace()->awaitWaiting(10ms); }));
  EXPECT_TRUE(client->Connected());
  std::map<std::string, int64_t> stats = client->GetStats();
  ASSERT_EQ(stats.size(), 76u);
  EXPECT_EQ(stats.begin()->first, "AUTH_FAILED");
  EXPECT_EQ(stats.rbegin()->first, "UDP_CONNECT_ERROR");
  EXPECT_EQ(stats["BYTES_IN"], 1500);
  EXPECT_EQ(stats["TUN_PACKETS_OUT"], -2);
  EXPECT_EQ(stats["SUCCESS"], 0);

  quorvel::TunnelInfo tunnel = client->GetTunnelInfo();
  EXPECT_TRUE(tunnel.defined);
  EXPECT_EQ(tunnel.user, info.user);
  EXPECT_EQ(tunnel.serverHost, info.serverHost);
  EXPECT_EQ(tunnel.serverPort, info.serverPort);
  EXPECT_EQ(tunnel.serverProto, info.serverProto);
  EXPECT_EQ(tunnel.serverIP, info.serverIp);
  EXPECT_EQ(tunnel.vpnIP4, info.vpnIp4);
  EXPECT_EQ(tunnel.vpnIP6, info.vpnIp6);
  EXPECT_EQ(tunnel.gateway4, info.gateway4);
  EXPECT_EQ(tunnel.gateway6, info.gateway6);
  EXPECT_EQ(tunnel.clientIP, info.clientIp);
  EXPECT_EQ(tunnel.tunName, info.tunName);
  EXPECT_EQ(tunnel.dns1, "");
  EXPECT_EQ(tunnel.dns2, "");

  // A login while the tunnel runs is refused and leaves the run stoppable.
  LogCapture log;
  EXPECT_EQ(client->Login("alice", "secret", std::nullopt, {}),
            status(1210, "wrong client state [sync_started]", ""));
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("fetch service info"))));

  EXPECT_EQ(client->Logout(), kSuccess);
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(client->GetStats().empty());
  EXPECT_TRUE(client->GetTunnelInfo().defined);
  EXPECT_EQ(client->GetTunnelInfo().tunName, "tun0");
  EXPECT_EQ(client->GetUserDesc().serviceGroup, "staff");
}

TEST_F(TunnelTest, WithoutAScriptTheTunnelRunsTheDaemonTheSettingsName) {
  std::string daemon = quorvel::testing::workDir() + "/no/such/openvpn";
  quorvel::testing::ScopedSettings settings(
      quorvel::testing::writeSettings(backend.pki(), backend.pki().serverName, daemon));
  auto client = loggedIn();
  status result = client->Wait();
  EXPECT_EQ(result.code, 1208);
  EXPECT_EQ(result.details, "CLIENT_SETUP");
  EXPECT_THAT(result.message, HasSubstr(daemon));
}

TEST_F(TunnelTest, EngineLinesGoToTheCoreLoggerUnchanged) {
  ScopedScript engine(Script().ready().log("engine says {} as is").log("second line\n").succeed());
  auto client = loggedIn();
  LogCapture log;
  EXPECT_EQ(client->Wait(), kSuccess);
  EXPECT_THAT(log.messages("core"), ElementsAre("engine says {} as is", "second line"));
  std::vector<std::string> lines = log.rawLines();
  auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("[core] [info] engine says {} as is");
  });
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "");
}

}  // namespace
