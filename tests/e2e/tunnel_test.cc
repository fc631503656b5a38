// The tunnel engine on the real openvpn daemon, against real servers.
//
// Run through tunnel_env.sh, which puts this program in the client namespace
// of a private network and describes it in E2E_* variables.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "recording_client.h"
#include "test_files.h"
#include "tunnel_ping.h"
#include "tunnel_profile.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using openvpn::ClientAPI::Config;
namespace fs = std::filesystem;

struct Network {
  std::string serverIp, clientIp;
  std::string udpPort, udpGateway, tcpPort, tcpGateway, deadPort;
  std::string pki, work;
  std::string openvpn;  // the daemon the engine runs
};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Once the tunnel is up the daemon runs as nobody, with no capability but
// CAP_NET_ADMIN (bit 12), which it needs to take its device and routes down,
// it can gain none by exec and it can dump no core.
void expectDaemonIsUnprivileged() {
  pid_t daemon = childNamed("openvpn");
  ASSERT_NE(daemon, 0) << "no openvpn daemon below this process";
  auto status = processStatus(daemon);
  std::istringstream uids(status["Uid"]);
  for (int i = 0; i < 4; ++i) {
    long uid = -1;
    uids >> uid;
    EXPECT_NE(uid, 0) << "uids " << status["Uid"];
  }
  EXPECT_EQ(std::stoull(status["CapEff"], nullptr, 16), 1ull << 12) << "CapEff " << status["CapEff"];
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(coreLimits(daemon), "0 0");
}

// Sends `count` UDP datagrams of `payload` bytes each to the discard port
// of `ip`; false when one cannot be sent.
bool sendDatagrams(const std::string& ip, int count, size_t payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string data(payload, 'q');
  bool sent = true;
  for (int i = 0; i < count && sent; ++i) {
    sent = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
  }
  ::close(fd);
  return sent;
}

// The traffic counters of a client, by name.
struct Traffic {
  std::map<std::string, int64_t> values;

  static Traffic of(const RecordingClient& client) {
    Traffic t;
    for (const char* name :
         {"BYTES_IN", "BYTES_OUT", "TUN_BYTES_IN", "TUN_BYTES_OUT", "TUN_PACKETS_IN", "TUN_PACKETS_OUT"}) {
      t.values[name] = client.counter(name);
    }
    return t;
  }
  int64_t operator[](const std::string& name) const { return values.at(name); }
  // How far each counter has moved since `before`.
  std::string since(const Traffic& before) const {
    std::string text;
    for (const auto& [name, value] : values) text += " " + name + " +" + std::to_string(value - before[name]);
    return text;
  }
};

// The number of the first line of `text` that reads `line`, counted from 1;
// 0 when there is none.
int lineNumber(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  int number = 0;
  for (std::string l; std::getline(lines, l);) {
    ++number;
    if (l == line) return number;
  }
  return 0;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
  auto until = Clock::now() + within;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class DaemonTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = Network{env("E2E_SERVER_IP"), env("E2E_CLIENT_IP"),   env("E2E_UDP_PORT"),  env("E2E_UDP_GATEWAY"),
                   env("E2E_TCP_PORT"),  env("E2E_TCP_GATEWAY"), env("E2E_DEAD_PORT"), env("E2E_PKI"),
                   env("E2E_WORK"),      env("E2E_OPENVPN")};
    ASSERT_FALSE(net_.serverIp.empty() || net_.pki.empty()) << "run this through tests/e2e/tunnel_env.sh";
  }

  std::string profile(const std::vector<std::string>& servers, std::vector<std::string> extra,
                      const std::string& clientName = "client", const std::string& caName = "ca") const {
    extra.insert(extra.begin(), "remote-cert-tls server");
    return tunnelProfile(servers, readFile(net_.pki + "/" + caName + ".crt"),
                         readFile(net_.pki + "/" + clientName + ".crt"),
                         readFile(net_.pki + "/" + clientName + ".key"), extra);
  }

  // A script that, if anything runs it, leaves a file named for the hook it
  // ran for beside it. The daemon gives up root once its tunnel is up, and a
  // hook it ran then must leave its mark too: the script's directory is open
  // to every account, and the one above it can be passed through.
  std::string markerScript() {
    hooks_ = net_.work + "/hooks";
    fs::create_directory(hooks_);
    fs::permissions(hooks_, fs::perms::all);
    fs::permissions(net_.work, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    std::string script = hooks_ + "/hook.sh";
    std::ofstream(script) << "#!/bin/sh\ntouch \"" << hooks_ << "/ran-$script_type\"\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return script;
  }
  // The hooks that markerScript() ran for.
  std::vector<std::string> hooksThatRan() const {
    std::vector<std::string> ran;
    for (const fs::directory_entry& entry : fs::directory_iterator(hooks_)) {
      std::string name = entry.path().filename();
      if (name.rfind("ran-", 0) == 0) ran.push_back(name.substr(4));
    }
    return ran;
  }

  static Config config(std::string profileText, int connectTimeout = 0) {
    Config c;
    c.profile = std::move(profileText);
    c.connectTimeoutSeconds = connectTimeout;
    return c;
  }

  // Up, traffic, reconnect, stop: the whole life of a tunnel.
  void runWholeTunnel(const std::string& profileText, const std::string& port, const std::string& gateway,
                      const std::string& proto) {
    RecordingClient client(net_.openvpn);
    auto verdict = client.evaluateConfig(config(profileText));
    ASSERT_FALSE(verdict.error) << verdict.message;
    ConnectThread run(client);

    ASSERT_TRUE(client.waitFor("CONNECTED", 1, 30s))
        << "events so far: " << ::testing::PrintToString(client.eventNames());
    EXPECT_TRUE(client.ready());
    auto info = client.connectionInfo();
    EXPECT_TRUE(info.defined);
    EXPECT_EQ(info.serverHost, net_.serverIp);
    EXPECT_EQ(info.serverIp, net_.serverIp);
    EXPECT_EQ(info.serverPort, port);
    EXPECT_EQ(info.serverProto, proto);
    EXPECT_EQ(info.gateway4, gateway);
    std::string network = gateway.substr(0, gateway.rfind('.') + 1);
    EXPECT_EQ(info.vpnIp4.substr(0, network.size()), network) << info.vpnIp4;
    EXPECT_NE(info.vpnIp4, gateway);
    EXPECT_EQ(info.clientIp, net_.clientIp);
    ASSERT_FALSE(info.tunName.empty());
    EXPECT_TRUE(exists("/sys/class/net/" + info.tunName));
    EXPECT_NE(client.last("CONNECTED")->info.find(info.tunName), std::string::npos);
    for (const char* before : {"WAIT", "CONNECTING", "ASSIGN_IP"})
      EXPECT_GE(client.count(before), 1u) << before;
    expectDaemonIsUnprivileged();

    // Traffic through the tunnel shows in the transport and tun counters.
    int64_t bytesIn = client.counter("BYTES_IN");
    ASSERT_EQ(ping(gateway, 3), 0);
    EXPECT_TRUE(eventually([&] { return client.counter("TUN_PACKETS_IN") >= 3; }, 5s))
        << client.counter("TUN_PACKETS_IN");
    EXPECT_TRUE(eventually([&] { return client.counter("BYTES_IN") > bytesIn + 3 * 84; }, 5s));
    EXPECT_GE(client.counter("TUN_PACKETS_OUT"), 3);
    EXPECT_GT(client.counter("TUN_BYTES_IN"), 0);

    // Reconnect: the tunnel goes and comes back while connect() keeps running.
    Traffic beforeReconnect = Traffic::of(client);
    client.reconnect(1);
    ASSERT_TRUE(client.waitFor("RECONNECTING", 1, 10s));
    ASSERT_TRUE(client.waitFor("CONNECTED", 2, 30s));
    EXPECT_FALSE(run.returned());
    EXPECT_EQ(client.counter("N_RECONNECT"), 1);
    ASSERT_EQ(ping(gateway, 2), 0);
    // The new device and the daemon's new connection count from 0; the
    // totals go on from the old ones.
    EXPECT_TRUE(eventually(
        [&] {
          Traffic now = Traffic::of(client);
          return now["TUN_PACKETS_IN"] >= beforeReconnect["TUN_PACKETS_IN"] + 2 &&
                 now["TUN_PACKETS_OUT"] >= beforeReconnect["TUN_PACKETS_OUT"] + 2 &&
                 now["BYTES_OUT"] >= beforeReconnect["BYTES_OUT"] + 2 * 84 &&
                 now["BYTES_IN"] >= beforeReconnect["BYTES_IN"] + 2 * 84;
        },
        5s))
        << Traffic::of(client).since(beforeReconnect);
    std::string tunName = client.connectionInfo().tunName;
    expectDaemonIsUnprivileged();

    auto stopAt = Clock::now();
    client.stop();
    auto result = run.wait(15s);
    ASSERT_TRUE(result) << "connect() did not return after stop()";
    EXPECT_LT(Clock::now() - stopAt, 6s);
    EXPECT_FALSE(result->error) << result->status << ": " << result->message;
    EXPECT_EQ(client.eventNames().back(), "DISCONNECTED");
    EXPECT_TRUE(client.connectionInfo().defined);
    // The device went with its addresses and routes.
    EXPECT_FALSE(exists("/sys/class/net/" + tunName));
    EXPECT_EQ(readFile("/proc/net/route").find(tunName), std::string::npos);
  }

  Network net_;
  std::string hooks_;
};

TEST_F(DaemonTunnel, UdpTunnelComesUpCarriesTrafficReconnectsAndStops) {
  runWholeTunnel(profile({net_.serverIp + " " + net_.udpPort + " udp"}, {}), net_.udpPort, net_.udpGateway,
                 "UDPv4");
}

// Port and protocol come after the connection block, where the daemon alone
// would ignore them.
TEST_F(DaemonTunnel, TcpTunnelTakesOptionsAfterTheConnectionBlock) {
  runWholeTunnel(profile({net_.serverIp}, {"proto tcp", "port " + net_.tcpPort}), net_.tcpPort,
                 net_.tcpGateway, "TCPv4");
}

// Counted from the engine's side: what it reads from the tun device ("in")
// it sends to the server ("out"), and the other way round.
TEST_F(DaemonTunnel, CountersFollowEachDirectionWithinTwoSeconds) {
  RecordingClient client(net_.openvpn);
  ASSERT_FALSE(
      client.evaluateConfig(config(profile({net_.serverIp + " " + net_.udpPort + " udp"}, {}))).error);
  ConnectThread run(client);
  ASSERT_TRUE(client.waitFor("CONNECTED", 1, 30s));
  // The set-up's own traffic has been read after a second.
  std::this_thread::sleep_for(1500ms);

  // Out of this host: to the server's closed discard port, which answers
  // a few of them at most (ICMP, rate-limited).
  constexpr int kDatagrams = 40;
  constexpr int64_t kPacketBytes = 1000 + 28;  // with the IP and UDP headers
  Traffic before = Traffic::of(client);
  ASSERT_TRUE(sendDatagrams(net_.udpGateway, kDatagrams, 1000));
  EXPECT_TRUE(eventually(
      [&] {
        Traffic now = Traffic::of(client);
        return now["TUN_BYTES_IN"] >= before["TUN_BYTES_IN"] + kDatagrams * kPacketBytes &&
               now["TUN_PACKETS_IN"] >= before["TUN_PACKETS_IN"] + kDatagrams &&
               now["BYTES_OUT"] >= before["BYTES_OUT"] + kDatagrams * kPacketBytes;
      },
      2s))
      << Traffic::of(client).since(before);
  Traffic after = Traffic::of(client);
  EXPECT_LT(after["TUN_BYTES_OUT"] - before["TUN_BYTES_OUT"], kDatagrams * kPacketBytes / 10)
      << after.since(before);
  EXPECT_LT(after["TUN_PACKETS_OUT"] - before["TUN_PACKETS_OUT"], kDatagrams / 4) << after.since(before);

  // Echo requests go out, their replies come in through the out side.
  constexpr int64_t kPingBytes = 84;
  before = Traffic::of(client);
  ASSERT_EQ(ping(net_.udpGateway, 3), 0);
  EXPECT_TRUE(eventually(
      [&] {
        Traffic now = Traffic::of(client);
        return now["TUN_PACKETS_IN"] >= before["TUN_PACKETS_IN"] + 3 &&
               now["TUN_BYTES_IN"] >= before["TUN_BYTES_IN"] + 3 * kPingBytes &&
               now["BYTES_OUT"] >= before["BYTES_OUT"] + 3 * kPingBytes &&
               now["BYTES_IN"] >= before["BYTES_IN"] + 3 * kPingBytes &&
               now["TUN_PACKETS_OUT"] >= before["TUN_PACKETS_OUT"] + 3 &&
               now["TUN_BYTES_OUT"] >= before["TUN_BYTES_OUT"] + 3 * kPingBytes;
      },
      2s))
      << Traffic::of(client).since(before);
  EXPECT_EQ(client.counter("PACKETS_IN"), 0);
  EXPECT_EQ(client.counter("PACKETS_OUT"), 0);
}

// Before each new attempt the daemon asks the engine to hold it for a pause
// (one second after each of its first four refused attempts, then twice as
// long each time), and the engine waits that pause out. The pauses are
// checked as lower bounds between the attempts' events, which a slow machine
// can only lengthen. The stop then comes while the daemon waits out its next
// pause, and the run ends without another attempt.
TEST_F(DaemonTunnel, ServerDownBacksOffAndStopStillEndsTheRun) {
  const std::vector<std::chrono::milliseconds> pauses = {1s, 1s, 1s, 1s, 2s};
  RecordingClient client(net_.openvpn);
  std::mutex attemptsMu;
  std::vector<Clock::time_point> attemptsEnded;  // at each RECONNECTING
  client.onEvent = [&](const Event& event) {
    if (event.name != "RECONNECTING") return;
    std::lock_guard lock(attemptsMu);
    attemptsEnded.push_back(Clock::now());
  };
  ASSERT_FALSE(
      client.evaluateConfig(config(profile({net_.serverIp + " " + net_.deadPort + " tcp"}, {}))).error);
  ConnectThread run(client);
  ASSERT_TRUE(client.awaitReady(10s));
  const size_t attempts = pauses.size() + 1;
  ASSERT_TRUE(client.waitFor("RECONNECTING", attempts, 60s)) << ::testing::PrintToString(client.eventNames());

  client.stop();
  auto result = run.wait(30s);
  ASSERT_TRUE(result) << "connect() did not return after stop()";
  EXPECT_FALSE(result->error) << result->status << ": " << result->message;
  // Each attempt was refused, and none came after the stop.
  EXPECT_EQ(client.count("CONNECTING"), attempts);
  EXPECT_EQ(client.count("TRANSPORT_ERROR"), attempts);
  EXPECT_EQ(client.count("RECONNECTING"), attempts);
  EXPECT_EQ(client.count("CONNECTED"), 0u);
  EXPECT_EQ(client.eventNames().back(), "DISCONNECTED");
  EXPECT_FALSE(client.connectionInfo().defined);
  std::lock_guard lock(attemptsMu);
  ASSERT_EQ(attemptsEnded.size(), attempts);
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_GE(attemptsEnded[i + 1] - attemptsEnded[i], pauses[i]) << "after attempt " << i + 1;
  }
}

TEST_F(DaemonTunnel, ServerThatRefusesTheClientEndsTheRunWithAuthFailed) {
  RecordingClient client(net_.openvpn);
  ASSERT_FALSE(
      client.evaluateConfig(config(profile({net_.serverIp + " " + net_.udpPort + " udp"}, {}, "denied")))
          .error);
  ConnectThread run(client);
  auto result = run.wait(30s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->error);
  EXPECT_EQ(result->status, "AUTH_FAILED");
  EXPECT_EQ(client.count("AUTH_FAILED"), 1u);
  EXPECT_EQ(client.count("CONNECTED"), 0u);
  EXPECT_EQ(client.eventNames().back(), "DISCONNECTED");
  EXPECT_EQ(client.counter("AUTH_FAILED"), 1);
}

// Also when the profile asks the daemon to mute repeated lines of a kind,
// which would leave out the failed check's line.
TEST_F(DaemonTunnel, ServerWithAnUntrustedCertificateEndsTheRunWithCertVerifyFail) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"mute 1"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    RecordingClient client(net_.openvpn);
    ASSERT_FALSE(client
                     .evaluateConfig(config(
                         profile({net_.serverIp + " " + net_.udpPort + " udp"}, extra, "client", "rogue-ca")))
                     .error);
    ConnectThread run(client);
    auto result = run.wait(30s);
    ASSERT_TRUE(result) << "events so far: " << ::testing::PrintToString(client.eventNames());
    EXPECT_TRUE(result->error);
    EXPECT_EQ(result->status, "CERT_VERIFY_FAIL");
    EXPECT_NE(result->message.find("VERIFY ERROR"), std::string::npos) << result->message;
    EXPECT_EQ(client.count("CERT_VERIFY_FAIL"), 1u);
    EXPECT_EQ(client.count("CONNECTED"), 0u);
  }
}

// Each hook the daemon would run a program from on a client, and the level
// that lets it, is left out with a warning: the tunnel comes up, carries
// traffic, comes back from a reconnect (where "up-restart" would run the
// hooks again) and ends, and none of them ever runs.
TEST_F(DaemonTunnel, ScriptHooksAreLeftOutAndNoneRunsThroughAReconnect) {
  const std::string script = markerScript();
  const std::vector<std::string> hooks = {
      "script-security 2",  "up " + script,       "up-restart",
      "route-up " + script, "ipchange " + script, "route-pre-down " + script,
      "down-pre",           "down " + script,
  };
  const std::string text = profile({net_.serverIp + " " + net_.udpPort + " udp"}, hooks);
  RecordingClient client(net_.openvpn);
  auto verdict = client.evaluateConfig(config(text));
  ASSERT_FALSE(verdict.error) << verdict.message;
  ConnectThread run(client);
  ASSERT_TRUE(client.waitFor("CONNECTED", 1, 30s))
      << "events so far: " << ::testing::PrintToString(client.eventNames());
  EXPECT_EQ(ping(net_.udpGateway, 3), 0);
  client.reconnect(1);
  ASSERT_TRUE(client.waitFor("RECONNECTING", 1, 10s));
  ASSERT_TRUE(client.waitFor("CONNECTED", 2, 30s));
  EXPECT_EQ(ping(net_.udpGateway, 2), 0);
  client.stop();
  auto result = run.wait(15s);
  ASSERT_TRUE(result) << "connect() did not return after stop()";
  EXPECT_FALSE(result->error) << result->status << ": " << result->message;

  // One warning a line, once for the run, however often it reconnects.
  std::vector<std::string> expected, warnings;
  for (const std::string& hook : hooks) {
    expected.push_back("ignoring \"" + hook.substr(0, hook.find(' ')) + "\" (profile line " +
                       std::to_string(lineNumber(text, hook)) + "): scripts never run here");
  }
  for (const std::string& log : client.logs()) {
    if (log.rfind("ignoring ", 0) == 0) warnings.push_back(log.substr(0, log.find('\n')));
  }
  EXPECT_EQ(warnings, expected);
  // The daemon waits for each program it runs, so that once it is gone any
  // hook it ran has left its mark.
  ASSERT_TRUE(eventually([] { return childNamed("openvpn") == 0; }, 10s)) << "the daemon was not reaped";
  EXPECT_EQ(hooksThatRan(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel::testing
