// The monitor fed with transcripts of real management sessions (openvpn
// 2.6.14), trimmed to the lines that matter.
#include "daemon/monitor.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace openvpn::engine::daemon {
namespace {

// Each callback appends its argument to a vector so tests can compare whole sequences; bytes holds
// only the latest totals and starts at -1, -1 so a report of zero can be told apart from no
// report.
class Recorder : public MonitorListener {
 public:
  void emitEvent(ClientAPI::Event event) override { events.push_back(std::move(event)); }
  void connected(ClientAPI::ConnectionInfo info) override { connections.push_back(std::move(info)); }
  void logLine(std::string text) override { logs.push_back(std::move(text)); }
  void transportTotals(TransportCounters::Totals totals) override {
    bytes = {totals.bytesIn, totals.bytesOut};
  }
  void tunnelUp(const std::string& device) override { tun.push_back("up " + device); }
  void tunnelDown() override { tun.push_back("down"); }
  void holdRequested(int seconds) override { holds.push_back(seconds); }
  void failed(const Failure& failure) override { failures.push_back(failure); }

  // Event names alone, for checking their order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  std::vector<ClientAPI::Event> events;
  std::vector<ClientAPI::ConnectionInfo> connections;
  std::vector<std::string> logs;
  std::pair<int64_t, int64_t> bytes{-1, -1};
  std::vector<std::string> tun;
  std::vector<int> holds;
  std::vector<Failure> failures;
};

using Names = std::vector<std::string>;

// The fixture's monitor knows one profile remote; its third argument is called with the server
// address when the local address has to be looked up, and here it records that address and answers
// with a fixed one.
class MonitorTest : public ::testing::Test {
 protected:
  // The monitor keeps state between lines, so order matters, and a test that feeds twice continues
  // the same session.
  void feed(const std::vector<std::string>& lines) {
    for (const auto& line : lines) monitor.managementLine(line);
  }

  Recorder recorder;
  std::vector<std::string> probed;
  Monitor monitor{recorder, {{"vpn.example.net", "1194", "udp"}}, [this](const std::string& ip) {
                    probed.push_back(ip);
                    return std::string("192.0.2.7");
                  }};
};

// A UDP connection from the first hold to the first byte count, including a log copy of a state
// line and a push reply that carries the gateway.
const std::vector<std::string> kUdpSession = {
    ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info",
    ">HOLD:Waiting for hold release:0",
    "SUCCESS: real-time state notification set to ON",
    ">LOG:1797356840,I,UDPv4 link local: (not bound)",
    ">LOG:1797356840,I,UDPv4 link remote: [AF_INET]10.77.0.1:1194",
    ">LOG:1797356840,,MANAGEMENT: >STATE:1797356840,WAIT,,,,,,",
    ">STATE:1797356840,WAIT,,,,,,",
    ">STATE:1797356840,AUTH,,,,,,",
    ">LOG:1797356840,,PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.88.0.1,topology subnet,"
    "ping 10,ping-restart 60,ifconfig 10.88.0.2 255.255.255.0,peer-id 0,cipher AES-256-GCM'",
    ">STATE:1797356840,ASSIGN_IP,,10.88.0.2,,,,",
    ">UPDOWN:UP",
    ">UPDOWN:ENV,dev=tun3",
    ">UPDOWN:ENV,ifconfig_local=10.88.0.2",
    ">UPDOWN:ENV,END",
    ">STATE:1797356840,CONNECTED,SUCCESS,10.88.0.2,10.77.0.1,1194,,",
    ">BYTECOUNT:2031,2013",
};

TEST_F(MonitorTest, UdpSessionComesUpWithItsConnectionDetails) {
  feed(kUdpSession);
  // AUTH is reported as CONNECTING, the "MANAGEMENT: >STATE" log copy adds no second WAIT, and
  // CONNECTED arrives through connected() rather than as a named event.
  EXPECT_EQ(recorder.names(), (Names{"WAIT", "CONNECTING", "ASSIGN_IP"}));
  EXPECT_EQ(recorder.holds, std::vector<int>{0});
  // The tunnel is reported up with the device named in the environment block that follows
  // UPDOWN:UP.
  EXPECT_EQ(recorder.tun, std::vector<std::string>{"up tun3"});
  EXPECT_EQ(recorder.bytes, std::make_pair(int64_t{2031}, int64_t{2013}));
  ASSERT_EQ(recorder.connections.size(), 1u);
  const auto& info = recorder.connections[0];
  // The host comes from the profile, the protocol from the "link remote" log line, the server
  // address and port from the CONNECTED line, and gateway4 from the pushed route-gateway.
  EXPECT_EQ(info.serverHost, "vpn.example.net");
  EXPECT_EQ(info.serverPort, "1194");
  EXPECT_EQ(info.serverProto, "UDPv4");
  EXPECT_EQ(info.serverIp, "10.77.0.1");
  EXPECT_EQ(info.vpnIp4, "10.88.0.2");
  EXPECT_EQ(info.vpnIp6, "");
  EXPECT_EQ(info.gateway4, "10.88.0.1");
  EXPECT_EQ(info.gateway6, "");
  // The daemon leaves the local address out on UDP.
  EXPECT_EQ(probed, std::vector<std::string>{"10.77.0.1"});
  EXPECT_EQ(info.clientIp, "192.0.2.7");
  EXPECT_EQ(info.tunName, "tun3");
  EXPECT_TRUE(monitor.connected());
  EXPECT_TRUE(recorder.failures.empty());
  // Management >LOG lines here become events or nothing; none of them reaches logLine.
  EXPECT_TRUE(recorder.logs.empty()) << "management lines are not the log";
}

// TCP_CONNECT also counts as CONNECTING; the CONNECTED line carries the local address and port, so
// no lookup is made and clientIp is taken as given.
TEST_F(MonitorTest, TcpSessionGivesTheLocalAddressItself) {
  feed({">STATE:1797357072,TCP_CONNECT,,,,,,",
        ">LOG:1797357072,I,TCPv4_CLIENT link remote: [AF_INET]10.77.0.1:1195",
        ">STATE:1797357072,CONNECTED,SUCCESS,10.89.0.2,10.77.0.1,1195,10.77.0.2,33210"});
  EXPECT_EQ(recorder.names(), Names{"CONNECTING"});
  ASSERT_EQ(recorder.connections.size(), 1u);
  // The "_CLIENT" part of the link word is dropped.
  EXPECT_EQ(recorder.connections[0].serverProto, "TCPv4");
  EXPECT_EQ(recorder.connections[0].clientIp, "10.77.0.2");
  EXPECT_TRUE(probed.empty());
}

// With no route-gateway pushed, the second word of the peer-to-peer ifconfig becomes gateway4, and
// the second word of ifconfig-ipv6 becomes gateway6.
TEST_F(MonitorTest, GatewaysOfPeerToPeerTopologyAndIpv6) {
  feed(
      {">LOG:1,,PUSH: Received control message: 'PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,"
       "ifconfig-ipv6 fd00::1000/64 fd00::1'",
       ">STATE:1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.1,1194,,,fd00::1000"});
  ASSERT_EQ(recorder.connections.size(), 1u);
  EXPECT_EQ(recorder.connections[0].gateway4, "10.8.0.5");
  EXPECT_EQ(recorder.connections[0].gateway6, "fd00::1");
  EXPECT_EQ(recorder.connections[0].vpnIp6, "fd00::1000");
}

// The same choices the log text tests make, with the address and port taken from the CONNECTED
// line.
TEST_F(MonitorTest, ServerHostIsTheProfileEntryTheAddressBelongsTo) {
  struct Case {
    std::vector<ClientAPI::RemoteEntry> servers;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "198.51.100.1"},
      {{{"only.example.net", "", ""}}, "only.example.net"},
      {{{"a.example.net", "443", "tcp"}, {"198.51.100.1", "1194", "udp"}}, "198.51.100.1"},
      {{{"a.example.net", "443", "tcp"}, {"b.example.net", "1194", "udp"}}, "b.example.net"},
      {{{"a.example.net", "", ""}, {"b.example.net", "", ""}}, "198.51.100.1"},
      {{{"a.example.net", "1194", ""}, {"a.example.net", "", "tcp"}}, "a.example.net"},
  };
  for (const Case& c : cases) {
    Recorder r;
    // A null lookup function is accepted; only serverHost is checked here.
    Monitor m(r, c.servers, nullptr);
    m.managementLine(">STATE:1,CONNECTED,SUCCESS,10.8.0.6,198.51.100.1,1194,,");
    ASSERT_EQ(r.connections.size(), 1u);
    EXPECT_EQ(r.connections[0].serverHost, c.expected);
  }
}

// After UPDOWN:DOWN the tunnel is reported down, and the RECONNECTING state carries its detail as
// the event info; the second attempt gets a new device and a second connected() report.
TEST_F(MonitorTest, ReconnectionStartsANewAttemptAndConnectsAgain) {
  feed(kUdpSession);
  feed({">UPDOWN:DOWN", ">UPDOWN:ENV,dev=tun3", ">UPDOWN:ENV,END",
        ">STATE:1797357045,RECONNECTING,SIGUSR1,,,,,", ">HOLD:Waiting for hold release:1"});
  // connected() is already false once the reconnect and its hold have been seen, before the next
  // attempt.
  EXPECT_FALSE(monitor.connected());
  feed({">STATE:1797357046,WAIT,,,,,,", ">UPDOWN:UP", ">UPDOWN:ENV,dev=tun4", ">UPDOWN:ENV,END",
        ">STATE:1797357046,CONNECTED,SUCCESS,10.88.0.2,10.77.0.1,1194,,"});
  // The second WAIT opens the new attempt; no second CONNECTING appears, since that attempt shows
  // no AUTH state.
  EXPECT_EQ(recorder.names(), (Names{"WAIT", "CONNECTING", "ASSIGN_IP", "RECONNECTING", "WAIT"}));
  EXPECT_EQ(recorder.events[3].info, "SIGUSR1");
  EXPECT_EQ(recorder.tun, (std::vector<std::string>{"up tun3", "down", "up tun4"}));
  EXPECT_EQ(recorder.holds, (std::vector<int>{0, 1}));
  ASSERT_EQ(recorder.connections.size(), 2u);
  EXPECT_EQ(recorder.connections[1].tunName, "tun4");
  EXPECT_EQ(recorder.connections[1].serverHost, "vpn.example.net");
  EXPECT_EQ(recorder.connections[1].gateway4, "") << "pushed options belong to their attempt";
  EXPECT_TRUE(monitor.connected());
}

// The answer to "status" as openvpn 2.6.14 gives it on a client.
std::vector<std::string> statusAnswer(int64_t in, int64_t out) {
  return {"OpenVPN STATISTICS",
          "Updated,2026-12-15 23:44:14",
          "TUN/TAP read bytes,96",
          "TUN/TAP write bytes,48",
          "TCP/UDP read bytes," + std::to_string(in),
          "TCP/UDP write bytes," + std::to_string(out),
          "Auth read bytes,48",
          "END"};
}

// Real-time lines may fall inside a status answer; the >BYTECOUNT and >LOG lines among its lines
// are handled on their own and do not break the answer.
TEST_F(MonitorTest, StatusAnswersAmongRealTimeMessagesGiveTheRunsTransportTotals) {
  feed(kUdpSession);
  std::vector<std::string> answer = statusAnswer(2133, 2127);
  answer.insert(answer.begin() + 2, ">BYTECOUNT:2133,2127");
  answer.insert(answer.begin() + 4, ">LOG:1797378254,W,WARNING: No server certificate verification method");
  answer.insert(answer.begin(), ">LOG:1797378254,D,MANAGEMENT: CMD 'status'");
  feed(answer);
  EXPECT_EQ(recorder.bytes, std::make_pair(int64_t{2133}, int64_t{2127}));
  // The W-flagged log line inside the answer still gives a WARN event.
  EXPECT_EQ(recorder.names().back(), "WARN");
  EXPECT_TRUE(recorder.logs.empty());

  // Read just before the engine restarts the daemon; the next connection
  // counts from 0 again, and the run's totals go on from the last reading.
  feed(statusAnswer(5734, 77247));
  feed({"SUCCESS: signal SIGUSR1 thrown", ">UPDOWN:DOWN", ">UPDOWN:ENV,END",
        ">STATE:1797378258,RECONNECTING,SIGUSR1,,,,,", ">HOLD:Waiting for hold release:1"});
  feed(statusAnswer(0, 0));
  feed({"SUCCESS: hold release succeeded", ">STATE:1797378258,WAIT,,,,,,",
        ">STATE:1797378258,CONNECTED,SUCCESS,10.88.0.2,10.77.0.1,1194,,"});
  feed(statusAnswer(2133, 2055));
  // The expected run totals add the last reading before the restart to the latest one after it:
  // 5734 + 2133 = 7867 in and 77247 + 2055 = 79302 out; the 0, 0 reading in between adds nothing.
  EXPECT_EQ(recorder.bytes, std::make_pair(int64_t{7867}, int64_t{79302}));

  // An answer lacking the write figure leaves the totals as they were and is reported through
  // logLine as the one log line.
  feed({"OpenVPN STATISTICS", "TCP/UDP read bytes,2200", "END"});
  EXPECT_EQ(recorder.bytes, std::make_pair(int64_t{7867}, int64_t{79302}));
  EXPECT_EQ(recorder.logs,
            std::vector<std::string>{"management: the answer to \"status\" lacks its transport byte counts"});
}

// Error lines in the log become TRANSPORT_ERROR events with the line as info; only the first of
// the two TLS lines is reported before its RECONNECTING, and a reconnect with no error line before
// it, as on ping-restart, gives only RECONNECTING. None of these ends the run, so no failure is
// recorded.
TEST_F(MonitorTest, LinkAndTlsFailuresAreTransportErrorsBeforeTheRestart) {
  feed(
      {">LOG:1,N,TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network "
       "connectivity)",
       ">LOG:1,N,TLS Error: TLS handshake failed", ">STATE:1,RECONNECTING,tls-error,,,,,",
       ">LOG:2,I,TCP: connect to [AF_INET]10.0.0.1:1999 failed: Connection refused",
       ">STATE:2,RECONNECTING,connection-failed,,,,,", ">STATE:3,RECONNECTING,ping-restart,,,,,"});
  EXPECT_EQ(recorder.names(),
            (Names{"TRANSPORT_ERROR", "RECONNECTING", "TRANSPORT_ERROR", "RECONNECTING", "RECONNECTING"}));
  EXPECT_EQ(
      recorder.events[0].info,
      "TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network connectivity)");
  EXPECT_EQ(recorder.events[2].info, "TCP: connect to [AF_INET]10.0.0.1:1999 failed: Connection refused");
  EXPECT_TRUE(recorder.failures.empty());
}

// The AUTH_FAILED control message in the log gives the event and the single failure, with the text
// after its comma as the reason; the PASSWORD verification line and the SIGTERM log add nothing,
// and the EXITING state gives DISCONNECTED.
TEST_F(MonitorTest, RefusedAuthenticationFailsOnceWithTheServersReason) {
  feed({">STATE:1,AUTH,,,,,,", ">LOG:1,,AUTH: Received control message: AUTH_FAILED,account suspended",
        ">PASSWORD:Verification Failed: 'Auth'",
        ">LOG:1,I,SIGTERM[soft,auth-failure] received, process exiting",
        ">STATE:1,EXITING,auth-failure,,,,,"});
  EXPECT_EQ(recorder.names(), (Names{"CONNECTING", "AUTH_FAILED", "DISCONNECTED"}));
  EXPECT_EQ(recorder.events[1].info, "account suspended");
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_EQ(recorder.failures[0].label, "AUTH_FAILED");
  EXPECT_EQ(recorder.failures[0].message, "account suspended");
  // finish() after an EXITING state must not send DISCONNECTED again.
  monitor.finish();
  EXPECT_EQ(recorder.names().size(), 3u) << "DISCONNECTED is delivered once";
}

// Without the log line or the password notice, the auth-failure detail of EXITING is enough for
// both events.
TEST_F(MonitorTest, ExitWithAuthFailureAloneIsStillAuthFailed) {
  feed({">STATE:1,EXITING,auth-failure,,,,,"});
  EXPECT_EQ(recorder.names(), (Names{"AUTH_FAILED", "DISCONNECTED"}));
  // exitFailure keeps the AUTH_FAILED label even for a zero status, which otherwise gives a plain
  // exit message.
  EXPECT_EQ(monitor.exitFailure(0).label, "AUTH_FAILED") << "the daemon exits 0 here";
}

// Once a VERIFY ERROR has been seen, the later OpenSSL and TLS error lines, the RECONNECTING, the
// hold and the SIGTERM exit give no events of their own apart from the closing DISCONNECTED, and
// the only failure is CERT_VERIFY_FAIL carrying the verify line's text.
TEST_F(MonitorTest, FailedServerCertificateEndsTheRunAndSilencesTheWindDown) {
  feed({">STATE:1,AUTH,,,,,,",
        ">LOG:1,N,VERIFY ERROR: depth=1, error=self-signed certificate in certificate chain: CN=ca",
        ">LOG:1,N,OpenSSL: error:0A000086:SSL routines::certificate verify failed:",
        ">LOG:1,N,TLS Error: TLS handshake failed", ">STATE:1,RECONNECTING,tls-error,,,,,",
        ">HOLD:Waiting for hold release:1", ">STATE:2,EXITING,SIGTERM,,,,,"});
  EXPECT_EQ(recorder.names(), (Names{"CONNECTING", "CERT_VERIFY_FAIL", "DISCONNECTED"}));
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_EQ(recorder.failures[0].label, "CERT_VERIFY_FAIL");
  EXPECT_NE(recorder.failures[0].message.find("self-signed"), std::string::npos);
  // The EKU and X509NAME variants of the verify error count too, each on a fresh monitor with no
  // remotes.
  for (const char* line : {">LOG:1,N,VERIFY EKU ERROR", ">LOG:1,N,VERIFY X509NAME ERROR: CN=x, must be y"}) {
    Recorder other;
    Monitor fresh(other, {}, nullptr);
    fresh.managementLine(line);
    EXPECT_EQ(other.names(), Names{"CERT_VERIFY_FAIL"}) << line;
  }
}

// A pushed connection reset gives CLIENT_RESTART with the notice's reason and is no failure; a
// pushed halt gives CLIENT_HALT with the text after the second comma as info, and it is the one
// failure; the halt's EXITING still gives DISCONNECTED.
TEST_F(MonitorTest, ServerHaltAndRestartNotices) {
  feed({">NOTIFY:info,server-pushed-connection-reset,",
        ">STATE:1,RECONNECTING,server-pushed-connection-reset,,,,,"});
  feed({">NOTIFY:info,server-pushed-halt,maintenance tonight", ">UPDOWN:DOWN",
        ">STATE:2,EXITING,server-pushed-halt,,,,,"});
  EXPECT_EQ(recorder.names(), (Names{"CLIENT_RESTART", "RECONNECTING", "CLIENT_HALT", "DISCONNECTED"}));
  EXPECT_EQ(recorder.events[0].info, "server-pushed-connection-reset");
  EXPECT_EQ(recorder.events[2].info, "maintenance tonight");
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_EQ(recorder.failures[0].label, "CLIENT_HALT");
}

// The W-flagged log line maps to WARN, INFOMSG to INFO, ECHO to ECHO without its timestamp, and
// the AUTH_PENDING state to an event of that name with its detail; the I-flagged ordinary line
// gives nothing.
TEST_F(MonitorTest, WarningsInfoMessagesAndEchoes) {
  feed({">LOG:1,W,WARNING: this configuration may cache passwords in memory", ">LOG:1,I,an ordinary line",
        ">INFOMSG:OPEN_URL:https://sso.example.net/", ">ECHO:1101519562,forget-passwords",
        ">STATE:1,AUTH_PENDING,timeout 60,,,,,"});
  EXPECT_EQ(recorder.names(), (Names{"WARN", "INFO", "ECHO", "AUTH_PENDING"}));
  EXPECT_EQ(recorder.events[0].info, "WARNING: this configuration may cache passwords in memory");
  EXPECT_EQ(recorder.events[1].info, "OPEN_URL:https://sso.example.net/");
  EXPECT_EQ(recorder.events[2].info, "forget-passwords");
  EXPECT_EQ(recorder.events[3].info, "timeout 60");
}

// An auth token line gives neither an event nor a failure, while a request for credentials fails
// as NEED_CREDS, quoting the request.
TEST_F(MonitorTest, PasswordLinesAreNeverLoggedAndMissingCredentialsFail) {
  feed({">PASSWORD:Auth-Token:secret-session-token"});
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_TRUE(recorder.failures.empty());
  feed({">PASSWORD:Need 'Auth' username/password"});
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_EQ(recorder.failures[0].label, "NEED_CREDS");
  EXPECT_NE(recorder.failures[0].message.find("Need 'Auth' username/password"), std::string::npos);
  // The token must not reach any log line.
  for (const auto& line : recorder.logs) EXPECT_EQ(line.find("secret-session-token"), std::string::npos);
}

// A >FATAL notice is a failure with its text as the message, and it has no event of its own.
TEST_F(MonitorTest, FatalMessagesBecomeTheFailure) {
  feed({">FATAL:Cannot load inline certificate file"});
  ASSERT_EQ(recorder.failures.size(), 1u);
  EXPECT_EQ(recorder.failures[0].label, "FATAL_ERROR");
  EXPECT_EQ(recorder.failures[0].message, "Cannot load inline certificate file");
  EXPECT_TRUE(recorder.events.empty());

  Recorder other;
  Monitor tun(other, {}, nullptr);
  // A fatal notice about opening the TUN/TAP device is singled out as TUN_SETUP_FAILED, both as an
  // event and as the failure.
  tun.managementLine(">FATAL:ERROR: Cannot open TUN/TAP dev /dev/net/tun: Permission denied (errno=13)");
  EXPECT_EQ(other.names(), Names{"TUN_SETUP_FAILED"});
  EXPECT_EQ(other.failures.at(0).label, "TUN_SETUP_FAILED");
}

// outputLine strips the trailing CR LF, drops copies of management notices ("MANAGEMENT: >...")
// but keeps other MANAGEMENT lines such as command echoes, and drops empty lines.
TEST_F(MonitorTest, OutputIsTheLogWithoutManagementEchoes) {
  monitor.outputLine("OpenVPN 2.6.14 x86_64-pc-linux-gnu\r\n");
  monitor.outputLine("MANAGEMENT: >STATE:1797356840,WAIT,,,,,,");
  monitor.outputLine("MANAGEMENT: CMD 'hold release'");
  monitor.outputLine("");
  EXPECT_EQ(recorder.logs, (std::vector<std::string>{"OpenVPN 2.6.14 x86_64-pc-linux-gnu",
                                                     "MANAGEMENT: CMD 'hold release'"}));
}

// exitFailure takes a wait status as waitpid gives it: 1 << 8 is a normal exit with code 1, a
// plain SIGKILL is death by signal 9, and std::nullopt yields "ended".
TEST_F(MonitorTest, ExitFailureTellsWhatTheDaemonSaid) {
  {
    Recorder r;
    Monitor m(r, {}, nullptr);
    m.outputLine(
        "Options error: Unrecognized option or missing or extra parameter(s) in /dev/fd/3:40: "
        "bogus-option (2.6.14)");
    m.outputLine("Use --help for more information.");
    // An "Options error" line makes a CONFIG_ERROR whose message is that line alone, even though a
    // help line followed it.
    Failure f = m.exitFailure(1 << 8);
    EXPECT_EQ(f.label, "CONFIG_ERROR");
    EXPECT_EQ(f.message,
              "Options error: Unrecognized option or missing or extra parameter(s) in /dev/fd/3:40: "
              "bogus-option (2.6.14)");
  }
  {
    Recorder r;
    Monitor m(r, {}, nullptr);
    m.outputLine("ERROR: Cannot allocate memory");
    m.outputLine("Exiting due to fatal error");
    // Other error lines make DAEMON_EXITED, with the exit description followed by the error line.
    Failure f = m.exitFailure(1 << 8);
    EXPECT_EQ(f.label, "DAEMON_EXITED");
    EXPECT_EQ(f.message, "the tunnel daemon exited with status 1: ERROR: Cannot allocate memory");
  }
  {
    // The fatal message before the daemon's last words, whatever it says.
    Recorder r;
    Monitor m(r, {}, nullptr);
    m.outputLine("Cannot load inline certificate file");
    m.outputLine("Exiting due to fatal error");
    EXPECT_EQ(m.exitFailure(1 << 8).message,
              "the tunnel daemon exited with status 1: Cannot load inline certificate file");
  }
  {
    // Killed from outside: how it ended, not what it last logged.
    Recorder r;
    Monitor m(r, {}, nullptr);
    m.outputLine("TLS Error: TLS handshake failed");
    m.outputLine("Protocol options: explicit-exit-notify 1, protocol-flags cc-exit tls-ekm dyn-tls-crypt");
    // The last line is not an error line, so nothing is quoted, even though a TLS error came
    // earlier.
    EXPECT_EQ(m.exitFailure(SIGKILL).message, "the tunnel daemon was killed by signal 9");
    EXPECT_EQ(m.exitFailure(1 << 8).message, "the tunnel daemon exited with status 1");
    m.outputLine("TLS Error: TLS key negotiation failed to occur within 60 seconds");
    // Once the last line is an error line, it is quoted after the signal.
    EXPECT_EQ(
        m.exitFailure(SIGKILL).message,
        "the tunnel daemon was killed by signal 9: TLS Error: TLS key negotiation failed to occur within 60 seconds");
    EXPECT_EQ(m.exitFailure(0).message, "the tunnel daemon exited")
        << "an exit without failure quotes nothing";
  }
  {
    Recorder r;
    Monitor m(r, {}, nullptr);
    // An EXITING state's detail goes in parentheses after each of the three exit descriptions.
    m.managementLine(">STATE:1,EXITING,ping-exit,,,,,");
    EXPECT_EQ(m.exitFailure(0).message, "the tunnel daemon exited (ping-exit)");
    EXPECT_EQ(m.exitFailure(SIGKILL).message, "the tunnel daemon was killed by signal 9 (ping-exit)");
    EXPECT_EQ(m.exitFailure(std::nullopt).message, "the tunnel daemon ended (ping-exit)");
  }
}

// finish() gives DISCONNECTED only once a state has been seen, and only once however often it is
// called.
TEST_F(MonitorTest, FinishReportsDisconnectedOnlyAfterASession) {
  monitor.finish();
  EXPECT_TRUE(recorder.events.empty()) << "no session, nothing to end";
  feed({">STATE:1,WAIT,,,,,,"});
  monitor.finish();
  monitor.finish();
  EXPECT_EQ(recorder.names(), (Names{"WAIT", "DISCONNECTED"}));
}

}  // namespace
}  // namespace openvpn::engine::daemon
