// The daemon driver with the real openvpn daemon, in cases that need no
// tunnel: a missing daemon, profiles it rejects, servers that are not there
// (on the loopback interface), and hosts with fewer privileges than this
// one. A host needs CAP_NET_ADMIN for the daemon to start at all.
//
// The cases wait for what the run reports (events, the end of connect())
// and prove their point by what it reported; their time limits only keep a
// hanging run from holding the suite, so that a loaded machine cannot fail
// them.
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "cannot_run_here.h"
#include "child_process.h"
#include "forking_host.h"
#include "recording_client.h"
#include "silent_server.h"
#include "test_files.h"
#include "test_pki.h"
#include "thread_capabilities.h"
#include "tunnel_profile.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using openvpn::ClientAPI::Config;

constexpr const char* kDaemon = "/usr/sbin/openvpn";
constexpr openvpn::engine::daemon::CapabilitySet kNetAdmin =
    openvpn::engine::daemon::capabilityBit(CAP_NET_ADMIN);

// A port on the loopback interface that nothing listens on.
int unusedPort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class DaemonDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(TestPki::generate()); }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    if (::access(kDaemon, X_OK) != 0) QUORVEL_CANNOT_RUN_HERE("no openvpn daemon at " << kDaemon);
    if (!openvpn::engine::daemon::canHandOn(kNetAdmin)) {
      QUORVEL_CANNOT_RUN_HERE("needs CAP_NET_ADMIN, without which no daemon starts");
    }
    std::string pattern = (fs::temp_directory_path() / "quorvel-driver-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    // The engine's private directories go here, so that the test sees them.
    if (const char* tmp = std::getenv("TMPDIR")) previousTmp_ = tmp;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // The next case makes its directory where this one did.
    if (previousTmp_) {
      ::setenv("TMPDIR", previousTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  static Config config(const std::string& server, std::vector<std::string> extra = {},
                       const std::string& cert = pki_->client.certPem, int connectTimeout = 0) {
    Config c;
    c.profile = tunnelProfile({server}, pki_->ca.certPem, cert, pki_->client.keyPem, extra);
    c.connectTimeoutSeconds = connectTimeout;
    return c;
  }

  std::vector<std::string> engineDirectories() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind("quorvel-engine-", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }

  static TestPki* pki_;
  std::string dir_;
  std::optional<std::string> previousTmp_;
};

TestPki* DaemonDriverTest::pki_ = nullptr;

// Polls `condition` every few milliseconds until it holds or `timeout` ends.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An event called `later` came after the last one called `earlier`.
bool cameAfter(const std::vector<std::string>& names, const std::string& later, const std::string& earlier) {
  auto first = std::find(names.rbegin(), names.rend(), earlier);
  auto second = std::find(names.rbegin(), names.rend(), later);
  return first != names.rend() && second < first;
}

// Every run that starts no daemon ends one way: an event the host sees, the
// same text in its log, and nothing left behind.
void expectStartFailure(const RecordingClient& client, const ConnectResult& result, const std::string& event,
                        const std::string& reason);

TEST_F(DaemonDriverTest, MissingDaemonIsAClearConnectFailure) {
  RecordingClient client(dir_ + "/no/such/openvpn");
  ASSERT_FALSE(client.evaluateConfig(config("127.0.0.1 1194 udp")).error);
  auto result = client.connect();
  expectStartFailure(client, result, "CLIENT_SETUP",
                     "cannot run the tunnel daemon " + dir_ + "/no/such/openvpn: No such file or directory");
  EXPECT_TRUE(engineDirectories().empty());
}

TEST_F(DaemonDriverTest, RefusedSettingsFailEveryRunWithTheirReason) {
  const std::string reason = "settings file /etc/quorvel-sdk2/backend.conf is not used: because";
  RecordingClient client(openvpn::engine::DaemonSettingsOrRefusal(tl::unexpect, reason));
  ASSERT_FALSE(client.evaluateConfig(config("127.0.0.1 1194 udp")).error);
  expectStartFailure(client, client.connect(), "CLIENT_SETUP", reason);
}

TEST_F(DaemonDriverTest, OptionTheDaemonRejectsComesBackAsItsOwnMessage) {
  RecordingClient client(kDaemon);
  // The engine leaves an open set of values, such as cipher names, to the daemon.
  ASSERT_FALSE(client.evaluateConfig(config("127.0.0.1 1194 udp", {"data-ciphers NO-SUCH-CIPHER"})).error);
  auto result = client.connect();
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.status, "CONFIG_ERROR");
  EXPECT_EQ(result.message.rfind("Options error: ", 0), 0u) << result.message;
  EXPECT_NE(result.message.find("--data-ciphers"), std::string::npos) << result.message;
  EXPECT_TRUE(client.events().empty());
  EXPECT_TRUE(engineDirectories().empty());
}

TEST_F(DaemonDriverTest, CorruptCertificateComesBackAsTheDaemonsFatalMessage) {
  RecordingClient client(kDaemon);
  std::string corrupt = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----";
  ASSERT_FALSE(client.evaluateConfig(config("127.0.0.1 1194 udp", {}, corrupt)).error);
  auto result = client.connect();
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.status, "FATAL_ERROR");
  EXPECT_NE(result.message.find("certificate"), std::string::npos) << result.message;
  EXPECT_TRUE(client.ready()) << "the management session was up";
  EXPECT_EQ(client.eventNames().back(), "DISCONNECTED");
}

TEST_F(DaemonDriverTest, StopEndsARunWhoseServerIsNotThere) {
  RecordingClient client(kDaemon);
  ASSERT_FALSE(
      client.evaluateConfig(config("127.0.0.1 " + std::to_string(unusedPort(SOCK_DGRAM)) + " udp")).error);
  ConnectThread run(client);
  ASSERT_TRUE(client.awaitReady(10s));
  ASSERT_TRUE(client.waitFor("WAIT", 1, 10s));

  // The management socket and its private directory went as soon as the
  // daemon had connected, so that a killed host leaves nothing behind.
  EXPECT_TRUE(engineDirectories().empty());

  client.stop();
  auto result = run.wait(10s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->error) << result->status << ": " << result->message;
  EXPECT_EQ(client.eventNames().back(), "DISCONNECTED");
  // The daemon ended on the SIGTERM the stop asked for, not on the SIGKILL
  // that follows when it does not.
  EXPECT_EQ(client.last("DISCONNECTED")->info, "SIGTERM");
  EXPECT_FALSE(client.connectionInfo().defined);
  EXPECT_TRUE(engineDirectories().empty());
}

TEST_F(DaemonDriverTest, ADaemonKilledFromOutsideEndsTheRunSayingHowItEnded) {
  RecordingClient client(kDaemon);
  ASSERT_FALSE(
      client.evaluateConfig(config("127.0.0.1 " + std::to_string(unusedPort(SOCK_DGRAM)) + " udp")).error);
  ConnectThread run(client);
  ASSERT_TRUE(client.waitFor("WAIT", 1, 10s));
  pid_t daemon = childNamed("openvpn");
  ASSERT_NE(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  auto result = run.wait(10s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->error);
  EXPECT_EQ(result->status, "DAEMON_EXITED");
  // Its last output lines say nothing about its end: none is quoted.
  EXPECT_EQ(result->message, "the tunnel daemon was killed by signal 9");
  EXPECT_EQ(client.eventNames().back(), "DISCONNECTED");
  EXPECT_EQ(childNamed("openvpn"), 0) << "reaped";
}

// The SDK stops the engine from inside its event callback.
class StopOnEvent : public RecordingClient {
 public:
  explicit StopOnEvent(std::string name) : RecordingClient(kDaemon), name_(std::move(name)) {}
  void event(const Event& event) override {
    RecordingClient::event(event);
    if (event.name == name_) stop();
  }

 private:
  std::string name_;
};

TEST_F(DaemonDriverTest, StopFromInsideTheEventCallbackEndsTheRun) {
  StopOnEvent client("CONNECTING");
  ASSERT_FALSE(
      client.evaluateConfig(config("127.0.0.1 " + std::to_string(unusedPort(SOCK_STREAM)) + " tcp")).error);
  ConnectThread run(client);
  auto result = run.wait(10s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->error) << result->status << ": " << result->message;
  EXPECT_EQ(client.eventNames().back(), "DISCONNECTED");
}

TEST_F(DaemonDriverTest, ConnectionTimeoutEndsTheRun) {
  RecordingClient client(kDaemon);
  auto start = Clock::now();
  ASSERT_FALSE(client
                   .evaluateConfig(config("127.0.0.1 " + std::to_string(unusedPort(SOCK_STREAM)) + " tcp", {},
                                          pki_->client.certPem, 2))
                   .error);
  ConnectThread run(client);
  auto result = run.wait(20s);
  ASSERT_TRUE(result);
  // Not before its time; a loaded machine can only make it later.
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_TRUE(result->error);
  EXPECT_EQ(result->status, "CONNECTION_TIMEOUT");
  EXPECT_EQ(result->message, "no connection within 2 s");
  EXPECT_EQ(client.count("CONNECTION_TIMEOUT"), 1u);
  EXPECT_EQ(client.counter("CONNECTION_TIMEOUT"), 1);
  EXPECT_EQ(client.eventNames().back(), "DISCONNECTED");
}

TEST_F(DaemonDriverTest, ConnectionTimeoutPausesWhenTheClientAsks) {
  // The server takes the connection and never answers, so the pause finds
  // the first attempt under way (the daemon starts within moments; the
  // time-out leaves it seconds) and ends it with a restart into the
  // daemon's hold.
  SilentServer server(SOCK_STREAM);
  RecordingClient client(kDaemon);
  client.pauseAnswer = true;
  // Unpaused, the daemon would try again after a second at most.
  ASSERT_FALSE(client
                   .evaluateConfig(config("127.0.0.1 " + std::to_string(server.port()) + " tcp",
                                          {"connect-retry 1 1"}, pki_->client.certPem, 3))
                   .error);
  ConnectThread run(client);
  ASSERT_TRUE(client.waitFor("PAUSE", 1, 20s));
  EXPECT_EQ(client.count("CONNECTION_TIMEOUT"), 1u);
  ASSERT_TRUE(cameAfter(client.eventNames(), "PAUSE", "CONNECTING")) << "no attempt under way";
  EXPECT_EQ(client.count("CONNECTING"), 1u);
  ASSERT_TRUE(eventually([&] { return cameAfter(client.eventNames(), "RECONNECTING", "PAUSE"); }, 10s));
  // Three times the retry interval without a new attempt. The wait proves
  // no timing: a loaded machine can only make it see fewer attempts.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(run.returned());
  EXPECT_EQ(client.count("CONNECTING"), 1u) << "paused: no further attempts";
  client.stop();
  auto result = run.wait(10s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->error) << result->status << ": " << result->message;
}

// Plays a host that lacks `capabilities`: its connect thread drops them.
std::function<void()> hostWithout(openvpn::engine::daemon::CapabilitySet capabilities) {
  return [capabilities] { ASSERT_TRUE(openvpn::engine::daemon::dropCapabilities(capabilities)); };
}

bool logged(const RecordingClient& client, const std::string& text) {
  auto logs = client.logs();
  return std::any_of(logs.begin(), logs.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

void expectStartFailure(const RecordingClient& client, const ConnectResult& result, const std::string& event,
                        const std::string& reason) {
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.status, event);
  EXPECT_EQ(result.message, reason);
  ASSERT_EQ(client.eventNames(), std::vector<std::string>{event});
  EXPECT_EQ(client.events()[0].info, reason);
  EXPECT_TRUE(client.events()[0].error);
  EXPECT_TRUE(logged(client, reason));
  EXPECT_FALSE(logged(client, "started the tunnel daemon"));
  EXPECT_FALSE(client.ready());
  EXPECT_EQ(childNamed("openvpn"), 0);
}

// A host without CAP_NET_ADMIN fails at once, the way a daemon that cannot
// set up its device ends the run, and is told what to grant.
TEST_F(DaemonDriverTest, HostWithoutNetAdminStartsNoDaemonAndIsToldWhatToGrant) {
  RecordingClient client(kDaemon);
  ASSERT_FALSE(client.evaluateConfig(config("127.0.0.1 1194 udp")).error);
  ConnectThread run(client, hostWithout(kNetAdmin));
  auto result = run.wait(10s);
  ASSERT_TRUE(result);
  EXPECT_NE(result->message.find("lacks CAP_NET_ADMIN"), std::string::npos) << result->message;
  expectStartFailure(client, *result, "TUN_SETUP_FAILED", result->message);
  EXPECT_TRUE(engineDirectories().empty());
}

// The daemon under root that can change accounts holds what the switch
// needs within a bounding set of the same, and switches to the
// installation's account; root that cannot keeps its account for the
// daemon, which holds CAP_NET_ADMIN alone. Either way it has no_new_privs
// and no core dump.
TEST_F(DaemonDriverTest, DaemonsPrivilegesFollowTheHosts) {
  if (::geteuid() != 0) QUORVEL_CANNOT_RUN_HERE("plays hosts that are root");
  struct Case {
    const char* host;
    openvpn::engine::daemon::CapabilitySet dropped;
    const char* account;  // nullptr: none
    const char* capabilities;
  };
  for (const Case& c : {Case{"root", 0, "nobody", "00000000000011c0"},
                        Case{"root with an account of the installation's", 0, "daemon", "00000000000011c0"},
                        Case{"root without CAP_SETUID", openvpn::engine::daemon::capabilityBit(CAP_SETUID),
                             nullptr, "0000000000001000"}}) {
    SCOPED_TRACE(c.host);
    openvpn::engine::DaemonSettings settings{kDaemon};
    if (c.account) settings.user = c.account;
    RecordingClient client(settings);
    ASSERT_FALSE(
        client.evaluateConfig(config("127.0.0.1 " + std::to_string(unusedPort(SOCK_DGRAM)) + " udp")).error);
    ConnectThread run(client, hostWithout(c.dropped));
    ASSERT_TRUE(client.waitFor("WAIT", 1, 10s)) << ::testing::PrintToString(client.eventNames());
    pid_t daemon = childNamed("openvpn");
    ASSERT_NE(daemon, 0);
    auto status = processStatus(daemon);
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Uid"], "0\t0\t0\t0");
    for (const char* set : {"CapPrm", "CapEff"}) EXPECT_EQ(status[set], c.capabilities) << set;
    EXPECT_EQ(status["CapInh"], c.capabilities);
    EXPECT_EQ(status["CapAmb"], "0000000000000000") << "root's exec gives them without";
    if (c.account) {
      EXPECT_EQ(status["CapBnd"], c.capabilities);
    }
    EXPECT_EQ(coreLimits(daemon), "0 0");
    std::string commandLine = readFile("/proc/" + std::to_string(daemon) + "/cmdline");
    const std::string user = c.account ? c.account : "";
    EXPECT_EQ(commandLine.find(std::string("--user\0", 7) + user + std::string("\0", 1)) != std::string::npos,
              c.account != nullptr)
        << commandLine;
    client.stop();
    auto result = run.wait(10s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->error) << result->status << ": " << result->message;
  }
}

TEST_F(DaemonDriverTest, AnAccountThatIsNotThereStopsARootHostsRun) {
  if (::geteuid() != 0) QUORVEL_CANNOT_RUN_HERE("plays a host that is root");
  RecordingClient client(openvpn::engine::DaemonSettings{kDaemon, "no-such-account"});
  ASSERT_FALSE(client.evaluateConfig(config("127.0.0.1 1194 udp")).error);
  expectStartFailure(client, client.connect(), "CLIENT_SETUP",
                     "no account \"no-such-account\" for the tunnel daemon to run as");
}

// ThreadSanitizer makes vfork a fork, and the start then waits for the end of
// its start-up pipe (see daemon_process.cc): this holds without it.
#if !defined(__SANITIZE_THREAD__)
// Forked children of a host hold copies of the descriptors the start makes
// for as long as they live; each run comes up and stops all the same.
TEST_F(DaemonDriverTest, AHostThatForksGetsItsRunsAndStopsThem) {
  quorvel::testing::ForkingHost host;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    RecordingClient client(kDaemon);
    ASSERT_FALSE(
        client.evaluateConfig(config("127.0.0.1 " + std::to_string(unusedPort(SOCK_DGRAM)) + " udp")).error);
    ConnectThread run(client);
    bool ready = client.awaitReady(60s);
    // Lets a start that waits for them go on, so that the run can end.
    if (!ready) host.release();
    ASSERT_TRUE(ready) << "the start waited for the host's other children";
    client.stop();
    auto result = run.wait(60s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->error) << result->status << ": " << result->message;
  }
  EXPECT_GT(host.living(), 0u) << "the host forked no child that outlived the runs";
}
#endif

// Lines that would make the daemon run a program, written plainly or hidden
// where the daemon's reader and a naive one part ways: the profile is
// refused, and the run ends with the refusal before any daemon starts, so
// nothing can run the program.
TEST_F(DaemonDriverTest, LineThatAsksToRunAProgramIsRefusedBeforeAnyDaemonStarts) {
  const std::string server = "127.0.0.1 " + std::to_string(unusedPort(SOCK_DGRAM)) + " udp";
  const std::string script = dir_ + "/hook.sh";
  const std::string nul(1, '\0');
  Config endsItsBlockEarly = config(server);
  endsItsBlockEarly.profile = tunnelProfile(
      {server},
      pki_->ca.certPem + "\n</ca>X\nscript-security 2\ntls-verify " + script + "\n<ca>\n" + pki_->ca.certPem,
      pki_->client.certPem, pki_->client.keyPem);
  struct Case {
    Config config;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      // Left out, the check would let in a peer the program refuses.
      {config(server, {"script-security 2", "tls-verify " + script}),
       "directive \"tls-verify\" is not allowed: it checks the peer with a program"},
      // The daemon ends a block at any line that starts with its close tag.
      {endsItsBlockEarly, "text after </ca>"},
      // ... and a line at a NUL.
      {config(server, {"# " + std::string(300, 'x') + nul + "script-security 2",
                       "# " + std::string(300, 'x') + nul + "up " + script}),
       "control character 0x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    RecordingClient client(kDaemon);
    auto verdict = client.evaluateConfig(c.config);
    EXPECT_TRUE(verdict.error);
    EXPECT_NE(verdict.message.find(c.refusal), std::string::npos) << verdict.message;
    ConnectThread run(client);
    auto result = run.wait(5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error);
    EXPECT_EQ(result->message, verdict.message);
    EXPECT_TRUE(client.events().empty());
    EXPECT_FALSE(logged(client, "started the tunnel daemon"));
    EXPECT_EQ(childNamed("openvpn"), 0);
    EXPECT_TRUE(engineDirectories().empty());
  }
}

}  // namespace
}  // namespace quorvel::testing
