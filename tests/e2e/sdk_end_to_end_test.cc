// libquorvel-sdk2 from login to the end of its tunnel, on a real tunnel: the test backend
// over mutual TLS, the example C host on the plain functions, the openvpn
// daemon against real servers. The class interface appears where the plain
// functions cannot go (exitOnError).
//
// Run through tunnel_env.sh, which puts this program in the client namespace
// of a private network and describes it in E2E_* variables. Backend and host
// run as processes of their own, as they would for a user.
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "quorvel/client.h"
#include "silent_server.h"
#include "test_files.h"
#include "tunnel_ping.h"
#include "tunnel_profile.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The test backend as a process, handing out one VPN configuration.
class Backend {
 public:
  Backend(const std::string& dir, const std::vector<std::string>& vpnArgs) : dir_(dir) {
    fs::create_directories(dir);
    std::vector<std::string> argv = {QUORVEL_TEST_BACKEND, "--pki-dir", dir, "--openvpn-binary",
                                     env("E2E_OPENVPN")};
    argv.insert(argv.end(), vpnArgs.begin(), vpnArgs.end());
    process_.emplace(ChildProcess::Options{.argv = argv, .directory = dir});
    auto line = process_->awaitLine("listening on ", 30s);
    if (!line) throw std::runtime_error("the test backend did not start: " + process_->output());
    address_ = line->substr(std::strlen("listening on "));
  }
  ~Backend() {
    process_->signal(SIGTERM);
    process_->wait(10s);
  }

  const std::string& address() const { return address_; }
  std::string settingsFile() const { return dir_ + "/backend.conf"; }

  // Gives the files it wrote for its clients (the settings and the TLS
  // material they name) to account `uid`, as an installation gives them to
  // the account its host runs as.
  void handFilesTo(uid_t uid, gid_t gid) const {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_)) {
      EXPECT_EQ(::chown(entry.path().c_str(), uid, gid), 0) << entry.path();
    }
  }

 private:
  std::string dir_;
  std::optional<ChildProcess> process_;
  std::string address_;
};

// What the example host printed: its "[host] " lines, each with the block of
// "key value" lines that followed it.
struct HostStep {
  std::string text;
  std::map<std::string, std::string> block;
};

struct HostRun {
  std::optional<int> exitStatus;  // empty: still running at the deadline
  std::string output;             // everything, the library's log lines too
  std::vector<HostStep> steps;

  // The first step whose text starts with `prefix`.
  const HostStep* step(const std::string& prefix) const {
    for (const HostStep& s : steps) {
      if (startsWith(s.text, prefix)) return &s;
    }
    return nullptr;
  }
  std::vector<const HostStep*> all(const std::string& prefix) const {
    std::vector<const HostStep*> found;
    for (const HostStep& s : steps) {
      if (startsWith(s.text, prefix)) found.push_back(&s);
    }
    return found;
  }
  bool has(const std::string& text) const { return step(text) != nullptr; }

  // The milliseconds from Stop to Wait's successful return; empty when the
  // host printed no such line.
  std::optional<int> msFromStopToWaitSuccess() const {
    const HostStep* ended = step("Wait returned ");
    int ms = -1;
    if (!ended || std::sscanf(ended->text.c_str(), "Wait returned 0 (success), %d ms after Stop", &ms) != 1) {
      return std::nullopt;
    }
    return ms;
  }

  // The seconds from the start of Wait() to Connected(); empty when the
  // host printed no such line.
  std::optional<double> secondsToConnect() const {
    const HostStep* connected = step("connected after ");
    double seconds = -1;
    if (!connected || std::sscanf(connected->text.c_str(), "connected after %lf s", &seconds) != 1) {
      return std::nullopt;
    }
    return seconds;
  }
};

HostRun parseHostOutput(std::optional<int> exitStatus, std::string output) {
  HostRun run{exitStatus, std::move(output), {}};
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (startsWith(line, "[host] ")) {
      run.steps.push_back({line.substr(7), {}});
    } else if (startsWith(line, "  ") && !run.steps.empty()) {
      std::string entry = line.substr(2);
      size_t blank = entry.find(' ');
      run.steps.back().block[entry.substr(0, blank)] =
          blank == std::string::npos ? "" : entry.substr(blank + 1);
    }
  }
  return run;
}

// Reaps `pid`, a child of this process; false when it has not ended within
// `timeout`.
bool reaped(pid_t pid, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int64_t number(const std::map<std::string, std::string>& block, const std::string& key) {
  auto it = block.find(key);
  return it == block.end() ? 0 : std::stoll(it->second);
}

// The argument vector of the openvpn daemon that `parent` (by default this
// process) started, from /proc; empty when there is none.
std::vector<std::string> daemonCommandLine(pid_t parent = ::getpid()) {
  pid_t daemon = childNamed("openvpn", parent);
  if (daemon == 0) return {};
  std::string raw = readFile("/proc/" + std::to_string(daemon) + "/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0, end; start < raw.size(); start = end + 1) {
    end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
  }
  return args;
}

// The profile the openvpn daemon that `parent` (by default this process)
// started reads: the file its "--config" names, a descriptor of the
// daemon's own when below /dev/fd; empty when there is none, and an error
// when it cannot be read.
std::string daemonProfile(pid_t parent = ::getpid()) {
  pid_t daemon = childNamed("openvpn", parent);
  std::vector<std::string> args = daemonCommandLine(parent);
  auto config = std::find(args.begin(), args.end(), "--config");
  if (daemon == 0 || config == args.end() || config + 1 == args.end()) return "";
  std::string path = *(config + 1);
  if (startsWith(path, "/dev/fd/")) path = "/proc/" + std::to_string(daemon) + "/fd/" + path.substr(8);
  return readFile(path);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The engine's warnings for the profile lines it left out, from "ignoring"
// on, in the order of `log`.
std::vector<std::string> ignoredLineWarnings(const std::string& log) {
  std::vector<std::string> warnings;
  for (const std::string& line : linesOf(log)) {
    size_t at = line.find("ignoring \"");
    if (at != std::string::npos) warnings.push_back(line.substr(at));
  }
  return warnings;
}

// The lines of profile `text` but those inside its PEM blocks (the key's
// among them, which have no place in a test's output).
std::vector<std::string> directiveLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string block;  // the close tag of the block being skipped
  for (const std::string& line : linesOf(text)) {
    if (!block.empty()) {
      if (line == block) block.clear();
    } else if (startsWith(line, "<") && line != "<connection>" && line != "</connection>") {
      block = "</" + line.substr(1);
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

// The openvpn daemon under `host` runs as `uid` and `gid` (each of its user
// and group ids), holds CAP_NET_ADMIN (bit 12) and nothing else it could
// use, can gain nothing by exec and can dump no core.
void expectDaemonPrivileges(pid_t host, uid_t uid, gid_t gid) {
  pid_t daemon = childNamed("openvpn", host);
  ASSERT_NE(daemon, 0) << "no daemon under the host";
  auto status = processStatus(daemon);
  auto ids = [](const std::string& field) {
    std::istringstream in(field);
    std::vector<long> values;
    for (long id; in >> id;) values.push_back(id);
    return values;
  };
  EXPECT_EQ(ids(status["Uid"]), std::vector<long>(4, uid)) << "Uid " << status["Uid"];
  EXPECT_EQ(ids(status["Gid"]), std::vector<long>(4, gid)) << "Gid " << status["Gid"];
  for (const char* set : {"CapPrm", "CapEff"}) {
    EXPECT_EQ(std::stoull(status[set], nullptr, 16), 1ull << 12) << set << " " << status[set];
  }
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(coreLimits(daemon), "0 0");
}

// ... as the engine's account: "nobody" and its group.
void expectDaemonRunsAsTheEnginesAccount(pid_t host) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  expectDaemonPrivileges(host, nobody->pw_uid, nobody->pw_gid);
}

// What `openssl args...` writes to standard output; empty when it fails.
std::string openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  ChildProcess run({.argv = args, .mergeErrors = false});
  return run.wait(30s) == 0 ? run.output() : "";
}

// The SHA-256 fingerprint of the certificate in `file`, as "AB:CD:...".
std::string sha256Fingerprint(const std::string& file) {
  std::string line = openssl({"x509", "-in", file, "-noout", "-fingerprint", "-sha256"});
  size_t equals = line.find('=');
  if (equals == std::string::npos) return "";
  std::string fingerprint = line.substr(equals + 1);
  fingerprint.erase(fingerprint.find_last_not_of("\n") + 1);
  return fingerprint;
}

// Lines the daemon writes from verbosity 7 on, with the data channel's keys.
bool holdsKeyLine(const std::string& log) {
  for (const char* marker : {"CIPHER KEY", "HMAC KEY", "Master Encrypt", "Master Decrypt"}) {
    if (log.find(marker) != std::string::npos) return true;
  }
  return false;
}

// An account that is no one's: a host started under it owns nothing on this
// machine but what a test hands it.
constexpr uid_t kHostUid = 4711;
constexpr gid_t kHostGid = 4711;

// How the example host is started: by `command`, which runs `program` with
// its arguments under the account `uid`:`gid`.
struct HostLaunch {
  std::vector<std::string> command;
  std::string program = QUORVEL_VPN_HOST;
  uid_t uid = 0;
  gid_t gid = 0;
  // QUORVEL_SDK2_SETTINGS for the host; empty: the backend's settings file.
  std::string settings = {};
};

// A file of an installation below /etc, as SdkEndToEnd::withEtc puts it.
struct EtcFile {
  std::string path;  // below /etc, e.g. "quorvel-sdk2/backend.conf"
  std::string content;
  mode_t mode = 0644;
  uid_t owner = 0;
  gid_t group = 0;
};

// As root, or through setpriv with `options` (capabilities, bounding set).
HostLaunch asRoot(std::vector<std::string> options = {}) {
  if (!options.empty()) {
    options.insert(options.begin(), "setpriv");
    options.push_back("--");
  }
  return {options};
}

// `program` as kHostUid, without supplementary groups, with setpriv's
// `options`.
HostLaunch asAccount(const std::string& program, std::vector<std::string> options = {}) {
  std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(kHostUid),
                                      "--regid=" + std::to_string(kHostGid), "--clear-groups"};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back("--");
  return {command, program, kHostUid, kHostGid};
}

class SdkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    serverIp_ = env("E2E_SERVER_IP");
    pki_ = env("E2E_PKI");
    ASSERT_FALSE(serverIp_.empty() || pki_.empty()) << "run this through tests/e2e/tunnel_env.sh";
    std::string pattern = env("E2E_WORK") + "/sdk-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    work_ = pattern;
    // The daemon gives up root once its tunnel is up, and a script it ran
    // then must leave its mark too: the scripts' directory is open to every
    // account, and those above it can be passed through.
    hooks_ = work_ + "/hooks";
    fs::create_directory(hooks_);
    fs::permissions(hooks_, fs::perms::all);
    for (const std::string& dir : {env("E2E_WORK"), work_}) {
      fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
  }

  // The backend's VPN configuration: `servers`, a tun device, the client
  // `clientName`'s certificate, then `raw` lines.
  std::vector<std::string> vpnConfig(const std::vector<std::string>& servers,
                                     const std::vector<std::string>& raw,
                                     const std::string& clientName = "client") const {
    std::vector<std::string> args = {"--vpn-dev",  "tun",
                                     "--vpn-ca",   pki_ + "/ca.crt",
                                     "--vpn-cert", pki_ + "/" + clientName + ".crt",
                                     "--vpn-key",  pki_ + "/" + clientName + ".key",
                                     "--vpn-raw",  "remote-cert-tls server"};
    for (const std::string& s : servers) args.insert(args.end(), {"--vpn-server", s});
    for (const std::string& r : raw) args.insert(args.end(), {"--vpn-raw", r});
    return args;
  }

  // What the host sees of a tunnel that is up: its pid, and what it has
  // printed so far.
  using WhileUp = std::function<void(pid_t host, const HostRun& sofar)>;

  // The example host's run on the backend with `flags`. With `whileUp`, the
  // host keeps the tunnel up once its steps are done, `whileUp` looks at it,
  // and SIGTERM then ends the run.
  HostRun runHost(const Backend& backend, std::vector<std::string> flags, milliseconds timeout = 90s,
                  const WhileUp& whileUp = nullptr, const HostLaunch& launch = {}) {
    std::string dir = work_ + "/host";
    fs::create_directories(dir);
    if (launch.uid != 0) {
      // Its working directory, where the library writes its log.
      EXPECT_EQ(::chown(dir.c_str(), launch.uid, launch.gid), 0);
      backend.handFilesTo(launch.uid, launch.gid);
    }
    std::vector<std::string> argv = launch.command;
    argv.push_back(launch.program);
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (whileUp) argv.push_back("--until-signal");
    argv.insert(argv.end(), {backend.address(), "alice", "secret"});
    const std::string settings = launch.settings.empty() ? backend.settingsFile() : launch.settings;
    // The slow unwinder, which the host's suppressions need (see
    // tests/support/host_lsan.supp), for the host alone.
    const std::string asanOptions = env("ASAN_OPTIONS");
    ChildProcess host(
        {.argv = argv,
         .environment = environmentWith(
             {{"QUORVEL_SDK2_SETTINGS", settings},
              {"ASAN_OPTIONS", asanOptions + (asanOptions.empty() ? "" : ":") + "fast_unwind_on_malloc=0"}}),
         .directory = dir});
    if (whileUp) {
      if (host.awaitLine("[host] the tunnel stays up until", timeout)) {
        whileUp(host.pid(), parseHostOutput(std::nullopt, host.output()));
      }
      host.signal(SIGTERM);
    }
    auto status = host.wait(timeout);
    HostRun run = parseHostOutput(status, host.output());
    std::printf("--- host output\n%s---\n", run.output.c_str());
    return run;
  }

  // A script called `name` that leaves marker() behind if anything runs it.
  std::string markerScript(const std::string& name) const {
    std::string script = hooks_ + "/" + name;
    std::ofstream(script) << "#!/bin/sh\ntouch " << marker() << "\n";
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    return script;
  }
  std::string marker() const { return hooks_ + "/script-ran"; }

  // The host's run on the backend's `vpnArgs` ends with the engine's
  // `refusal` before any daemon starts, and no script runs.
  void expectRefusedBeforeTheDaemon(const std::vector<std::string>& vpnArgs, const std::string& refusal) {
    Backend backend(work_ + "/backend", vpnArgs);
    HostRun run = runHost(backend, {}, 30s);
    ASSERT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(run.has("Wait returned 1208 (internal vpn error) on its own"));
    EXPECT_NE(run.output.find(refusal), std::string::npos);
    EXPECT_EQ(run.output.find("started the tunnel daemon"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker()));
  }

  // What a tunnel through the class interface in this process showed.
  struct InProcessRun {
    std::vector<std::string> daemonArgs;  // the daemon's, while the tunnel was up
    std::string daemonProfile;            // what that daemon read
    std::string log;                      // "sdk2.log", once the run had ended
  };

  // A tunnel on the backend's `vpnArgs` through the class interface in this
  // process: up, pinging `gateway` through it and stopped.
  void runInThisProcess(const std::vector<std::string>& vpnArgs, const std::string& gateway,
                        InProcessRun& out) {
    Backend backend(work_ + "/backend", vpnArgs);
    // The client takes the backend's settings; it writes "sdk2.log" here.
    ASSERT_EQ(::setenv("QUORVEL_SDK2_SETTINGS", backend.settingsFile().c_str(), 1), 0);
    fs::current_path(work_);

    ClientConfig config;
    config.remote = backend.address();
    Client client(config);
    ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {}).code, 0);
    auto run = std::async(std::launch::async, [&client] { return client.Wait(); });
    bool up = false;
    for (auto until = Clock::now() + 30s; !up && Clock::now() < until;) {
      if (run.wait_for(100ms) == std::future_status::ready) break;
      up = client.Connected();
    }
    out.daemonArgs = daemonCommandLine();
    out.daemonProfile = daemonProfile();
    std::optional<int> pinged;
    if (up) pinged = ping(gateway, 3);
    client.Logout();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "Wait did not return after Logout";
    EXPECT_EQ(run.get().code, 0);
    ASSERT_TRUE(up) << "the tunnel did not come up";
    EXPECT_EQ(pinged, 0);

    // The run's last line reaches the file with the logger's periodic flush.
    std::string& log = out.log;
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      log = readFile(work_ + "/sdk2.log");
      if (log.find("vpn thread returned an error, code 0") != std::string::npos) break;
    }
    ASSERT_NE(log.find("vpn thread returned an error, code 0"), std::string::npos)
        << "the run's log is not complete";
    ASSERT_NE(log.find("Initialization Sequence Completed"), std::string::npos)
        << "the daemon's lines are not in it";
  }

  // A tunnel on the backend's `vpnArgs` through the class interface in this
  // process, up, pinging `gateway` and stopped, leaves a log without a key
  // line and of some kilobytes; its daemon ran at `verbosity`.
  void expectNoKeyAndNoFloodInTheLog(const std::vector<std::string>& vpnArgs, const std::string& gateway,
                                     const std::string& verbosity) {
    InProcessRun run;
    ASSERT_NO_FATAL_FAILURE(runInThisProcess(vpnArgs, gateway, run));
    const std::vector<std::string>& daemonArgs = run.daemonArgs;
    auto verb = std::find(daemonArgs.begin(), daemonArgs.end(), "--verb");
    ASSERT_NE(verb, daemonArgs.end()) << ::testing::PrintToString(daemonArgs);
    ASSERT_NE(verb + 1, daemonArgs.end());
    EXPECT_EQ(*(verb + 1), verbosity);
    EXPECT_EQ(std::count(daemonArgs.begin(), daemonArgs.end(), "--verb"), 1);

    const std::string& log = run.log;
    EXPECT_FALSE(holdsKeyLine(log));
    EXPECT_LT(log.size(), 256u * 1024) << "a log of " << log.size() << " bytes";
    std::printf("--- a log of %zu bytes\n", log.size());
  }

  // Up, traffic, reconnect, stop through the plain functions. Once up, the
  // daemon runs as the engine's account, and the run raises no warning of
  // the engine's own making.
  void runWholeTunnel(const std::vector<std::string>& servers, const std::vector<std::string>& raw,
                      const std::string& port, const std::string& gateway, const std::string& proto) {
    Backend backend(work_ + "/backend", vpnConfig(servers, raw));
    HostRun run = runHost(backend, {"--ping", "--reconnect"}, 90s,
                          [](pid_t host, const HostRun&) { expectDaemonRunsAsTheEnginesAccount(host); });
    ASSERT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output.find("new event <WARN>"), std::string::npos);
    EXPECT_EQ(run.output.find("without persist-key"), std::string::npos);
    EXPECT_TRUE(run.has("QuorvelLogin: 0 (success)"));

    auto infos = run.all("GetTunnelInfo:");
    ASSERT_EQ(infos.size(), 2u);  // once connected, once back after the reconnect
    for (const HostStep* info : infos) {
      const auto& b = info->block;
      EXPECT_EQ(b.size(), 13u);
      EXPECT_EQ(b.at("serverHost"), serverIp_);
      EXPECT_EQ(b.at("serverIP"), serverIp_);
      EXPECT_EQ(b.at("serverPort"), port);
      EXPECT_EQ(b.at("serverProto"), proto);
      EXPECT_EQ(b.at("gateway4"), gateway);
      std::string network = gateway.substr(0, gateway.rfind('.') + 1);
      EXPECT_TRUE(startsWith(b.at("vpnIP4"), network)) << b.at("vpnIP4");
      EXPECT_NE(b.at("vpnIP4"), gateway);
      EXPECT_EQ(b.at("clientIP"), env("E2E_CLIENT_IP"));
      EXPECT_FALSE(b.at("tunName").empty());
      EXPECT_EQ(b.at("dns1"), "");
      EXPECT_EQ(b.at("dns2"), "");
    }
    EXPECT_EQ(run.all("GetCurrentState: CONNECTED").size(), 2u);

    // The pings show in the transport and tun counters, each direction on
    // its side, before and after the reconnect (the totals carry over the
    // new connection and tun device).
    auto counted = run.all("counted: ");
    ASSERT_EQ(counted.size(), 2u);
    long long lastTunPacketsIn = 0, lastBytesIn = 0;
    for (const HostStep* c : counted) {
      long long v[8];
      ASSERT_EQ(std::sscanf(c->text.c_str(),
                            "counted: requests TUN_PACKETS_IN %lld -> %lld, BYTES_OUT %lld -> %lld; "
                            "replies BYTES_IN %lld -> %lld, TUN_PACKETS_OUT %lld -> %lld",
                            &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]),
                8)
          << c->text;
      EXPECT_GE(v[1], v[0] + 3) << c->text;
      EXPECT_GE(v[3], v[2] + 3 * 84) << c->text;
      EXPECT_GE(v[5], v[4] + 3 * 84) << c->text;
      EXPECT_GE(v[7], v[6] + 3) << c->text;
      EXPECT_GE(v[0], lastTunPacketsIn) << "totals must not start again after the reconnect";
      EXPECT_GE(v[4], lastBytesIn) << "totals must not start again after the reconnect";
      lastTunPacketsIn = v[1];
      lastBytesIn = v[5];
    }
    auto stats = run.all("PrintVPNStatus: 76 counters");
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_GT(number(stats[1]->block, "BYTES_IN"), 0);
    EXPECT_GE(number(stats[1]->block, "TUN_PACKETS_IN"), 3);
    EXPECT_GE(number(stats[1]->block, "TUN_PACKETS_OUT"), 3);
    EXPECT_EQ(number(stats[1]->block, "N_RECONNECT"), 1);

    EXPECT_TRUE(run.has("Reconnect: 0 (success)"));
    EXPECT_TRUE(run.has("the tunnel is back after ")) << "Wait must go on running through the reconnect";
    EXPECT_TRUE(run.has("Stop: 0 (success)"));
    auto ms = run.msFromStopToWaitSuccess();
    ASSERT_TRUE(ms) << run.output;
    EXPECT_LT(*ms, 6000);
    EXPECT_TRUE(run.has("GetCurrentState: DISCONNECTED"));
    EXPECT_TRUE(run.has("Connected: 0"));
    EXPECT_FALSE(fs::exists("/sys/class/net/" + infos[1]->block.at("tunName")));
  }

  // `launch` in a mount namespace of its own that the shell `script` sets
  // up first; it finds `args` as $0, $1, ...
  static HostLaunch inMountNamespace(const std::string& script, const std::vector<std::string>& args,
                                     HostLaunch launch) {
    std::vector<std::string> command = {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "--",
        "sh",
        "-c",
        script + " && shift " + std::to_string(args.size() - 1) + " && exec \"$@\""};
    command.insert(command.end(), args.begin(), args.end());
    launch.command.insert(launch.command.begin(), command.begin(), command.end());
    return launch;
  }

  // `launch` where /dev/net/tun is a node of mode `mode` that belongs to
  // root: the machine's own node stays as it is. The node lives on a tmpfs
  // of that namespace, which a nodev mount of the test's files cannot spoil.
  HostLaunch withTunNode(const std::string& mode, HostLaunch launch) const {
    const std::string scratch = work_ + "/tun-" + mode;
    fs::create_directories(scratch);
    return inMountNamespace("mount -t tmpfs -o mode=0755 quorvel-tun \"$0\" && mknod -m " + mode +
                                " \"$0/tun\" c 10 200 && mount --bind \"$0/tun\" /dev/net/tun",
                            {scratch}, std::move(launch));
  }

  // `launch` where /etc is the machine's with `files` laid over it: an
  // installation's settings, or accounts, that the machine does not have
  // and keeps not having. The layer lives on a tmpfs of that namespace.
  HostLaunch withEtc(const std::vector<EtcFile>& files, HostLaunch launch) {
    const std::string scratch = work_ + "/etc-" + std::to_string(++etcLayers_);
    const std::string layer = scratch + "-files";
    fs::create_directories(scratch);
    fs::create_directories(layer);
    for (const EtcFile& file : files) {
      const fs::path path = fs::path(layer) / file.path;
      fs::create_directories(path.parent_path());
      writeFile(path, file.content);
      EXPECT_EQ(::chmod(path.c_str(), file.mode), 0);
      EXPECT_EQ(::chown(path.c_str(), file.owner, file.group), 0);
    }
    fs::permissions(layer, static_cast<fs::perms>(0755));
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(layer)) {
      if (entry.is_directory()) fs::permissions(entry.path(), static_cast<fs::perms>(0755));
    }
    return inMountNamespace(
        "mount -t tmpfs -o mode=0755 quorvel-etc \"$0\" && mkdir \"$0/upper\" \"$0/work\" && "
        "cp -a \"$1/.\" \"$0/upper/\" && "
        "mount -t overlay quorvel-etc -o lowerdir=/etc,upperdir=\"$0/upper\",workdir=\"$0/work\" /etc",
        {scratch, layer}, std::move(launch));
  }

  // The installation's settings for `backend`, as /etc/quorvel-sdk2 holds
  // them, with `more` lines.
  static EtcFile installationSettings(const Backend& backend, const std::string& more = "") {
    return {"quorvel-sdk2/backend.conf", readFile(backend.settingsFile()) + more};
  }

  // The example host for kHostUid with the capability on its file, as a
  // desktop program is given it.
  std::string fileCappedHost() {
    const std::string capped = hostForTheAccount();
    ChildProcess setcap({.argv = {"setcap", "cap_net_admin+ep", capped}});
    EXPECT_EQ(setcap.wait(10s), 0) << setcap.output();
    return capped;
  }

  // The example host where kHostUid can run it, whatever the modes of the
  // directories above the build tree: a directory of this test's own that
  // holds the program and the library it loads. The program finds the
  // library by an absolute run path, the one way that also holds in the
  // secure mode of a program with file capabilities, where the loader
  // ignores $ORIGIN and LD_LIBRARY_PATH.
  std::string hostForTheAccount() {
    const std::string dir = work_ + "/account-host";
    const std::string program = dir + "/" + fs::path(QUORVEL_VPN_HOST).filename().string();
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(QUORVEL_VPN_HOST, program);
    fs::copy_file(QUORVEL_SDK_LIBRARY, dir + "/" + QUORVEL_SDK_SONAME);
    ChildProcess patch({.argv = {"patchelf", "--set-rpath", dir, program}});
    EXPECT_EQ(patch.wait(30s), 0) << patch.output();
    return program;
  }

  // A backend that sends the UDP server.
  std::unique_ptr<Backend> udpBackend(const std::string& dir) const {
    return std::make_unique<Backend>(dir, vpnConfig({serverIp_ + " " + env("E2E_UDP_PORT") + " udp"}, {}));
  }

  // A tunnel through the example host started by `launch`: it comes up,
  // comes back after a reconnect and carries pings, and its daemon runs as
  // `uid`:`gid` with CAP_NET_ADMIN alone and no_new_privs.
  HostRun expectTunnelWithDaemonAs(const HostLaunch& launch, uid_t uid, gid_t gid) {
    return expectTunnelWithDaemonAs(*udpBackend(work_ + "/backend"), launch, uid, gid);
  }
  HostRun expectTunnelWithDaemonAs(const Backend& backend, const HostLaunch& launch, uid_t uid, gid_t gid) {
    std::optional<int> pinged;
    HostRun run = runHost(
        backend, {"--reconnect"}, 90s,
        [&](pid_t host, const HostRun&) {
          expectDaemonPrivileges(host, uid, gid);
          pinged = ping(env("E2E_UDP_GATEWAY"), 3);
        },
        launch);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.has("QuorvelLogin: 0 (success)"));
    EXPECT_TRUE(run.has("Reconnect: 0 (success)"));
    EXPECT_TRUE(run.has("the tunnel is back after "));
    EXPECT_EQ(pinged, 0) << "no ping through the tunnel";
    EXPECT_EQ(run.output.find("new event <WARN>"), std::string::npos);
    return run;
  }

  // The host started by `launch` ends its run at once with 1208 and an
  // error `event` whose text holds each of `reasons`, and starts no daemon.
  void expectNoTunnel(const std::string& backendDir, const HostLaunch& launch,
                      const std::vector<std::string>& reasons,
                      const std::string& event = "TUN_SETUP_FAILED") {
    expectNoTunnel(*udpBackend(backendDir), launch, reasons, event);
  }
  void expectNoTunnel(const Backend& backend, const HostLaunch& launch,
                      const std::vector<std::string>& reasons, const std::string& eventName) {
    HostRun run = runHost(backend, {}, 30s, nullptr, launch);
    ASSERT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(run.has("QuorvelLogin: 0 (success)"));
    EXPECT_TRUE(run.has("Wait returned 1208 (internal vpn error) on its own"));
    size_t event = run.output.find("new error event <" + eventName + ">, info <");
    ASSERT_NE(event, std::string::npos);
    std::string info = run.output.substr(event, run.output.find('\n', event) - event);
    for (const std::string& reason : reasons) EXPECT_NE(info.find(reason), std::string::npos) << reason;
    EXPECT_EQ(run.output.find("started the tunnel daemon"), std::string::npos);
  }

  std::string serverIp_, pki_, work_, hooks_;
  int etcLayers_ = 0;
};

TEST_F(SdkEndToEnd, UdpTunnelComesUpCarriesTrafficReconnectsAndStops) {
  runWholeTunnel({serverIp_ + " " + env("E2E_UDP_PORT") + " udp"}, {}, env("E2E_UDP_PORT"),
                 env("E2E_UDP_GATEWAY"), "UDPv4");
}

// Protocol and port as the backend's raw lines, which follow the
// connection blocks in the profile.
TEST_F(SdkEndToEnd, TcpTunnelComesUpCarriesTrafficReconnectsAndStops) {
  runWholeTunnel({serverIp_}, {"proto tcp", "port " + env("E2E_TCP_PORT")}, env("E2E_TCP_PORT"),
                 env("E2E_TCP_GATEWAY"), "TCPv4");
}

TEST_F(SdkEndToEnd, StopEndsTheRunPromptlyWhenTheServerIsDown) {
  Backend backend(work_ + "/backend", vpnConfig({serverIp_ + " " + env("E2E_DEAD_PORT") + " tcp"}, {}));
  auto started = Clock::now();
  HostRun run = runHost(backend, {"--connect-timeout", "4"});
  ASSERT_TRUE(run.exitStatus) << "the host did not end";
  EXPECT_EQ(*run.exitStatus, 1);
  EXPECT_LT(Clock::now() - started, 15s);
  EXPECT_TRUE(run.has("Connected: not within 4 s"));
  EXPECT_NE(run.output.find("new error event <TRANSPORT_ERROR>"), std::string::npos);
  EXPECT_NE(run.output.find("new event <RECONNECTING>"), std::string::npos);
  EXPECT_TRUE(run.has("Stop: 0 (success)"));
  auto ms = run.msFromStopToWaitSuccess();
  ASSERT_TRUE(ms) << run.output;
  EXPECT_LT(*ms, 5000);
  EXPECT_TRUE(run.has("Connected: 0"));
}

// The daemon's restart when it gives up on a server that has not answered.
const char* const kServerGivenUp = "new event <RECONNECTING>, info <server_poll>";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A first server that never answers, over UDP or over TCP, is given up on
// after 10 s, and the live server after it brings the tunnel up; the live
// server alone brings it up as ever, and none is given up on.
TEST_F(SdkEndToEnd, ServerThatDoesNotAnswerIsGivenUpOnAndTheNextBringsTheTunnelUp) {
  SilentServer silent(SOCK_STREAM);
  const std::string live = serverIp_ + " " + env("E2E_UDP_PORT") + " udp";
  const std::vector<std::string> firsts = {
      "",
      serverIp_ + " " + env("E2E_DEAD_PORT") + " udp",        // nothing behind the port
      "127.0.0.1 " + std::to_string(silent.port()) + " tcp",  // takes the connection, never speaks
  };
  for (size_t i = 0; i < firsts.size(); ++i) {
    const std::string& first = firsts[i];
    SCOPED_TRACE(first.empty() ? "the live server alone" : "first " + first);
    std::vector<std::string> servers = {live};
    if (!first.empty()) servers.insert(servers.begin(), first);
    Backend backend(work_ + "/backend-" + std::to_string(i), vpnConfig(servers, {}));
    HostRun run = runHost(backend, {"--connect-timeout", "15"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(occurrences(run.output, kServerGivenUp), first.empty() ? 0u : 1u);
    const HostStep* info = run.step("GetTunnelInfo:");
    if (!info) {
      ADD_FAILURE() << "the tunnel did not come up within 15 s";
      continue;
    }
    EXPECT_EQ(info->block.at("serverHost"), serverIp_);
    EXPECT_EQ(info->block.at("serverPort"), env("E2E_UDP_PORT"));
    EXPECT_EQ(info->block.at("serverProto"), "UDPv4");
  }
}

// A profile's own "server-poll-timeout" decides how long the first server
// has to answer.
TEST_F(SdkEndToEnd, ProfilesOwnServerPollTimeoutHolds) {
  Backend backend(work_ + "/backend", vpnConfig({serverIp_ + " " + env("E2E_DEAD_PORT") + " udp",
                                                 serverIp_ + " " + env("E2E_UDP_PORT") + " udp"},
                                                {"server-poll-timeout 30"}));
  HostRun run = runHost(backend, {"--connect-timeout", "45"});
  ASSERT_EQ(run.exitStatus, 0);
  auto seconds = run.secondsToConnect();
  ASSERT_TRUE(seconds) << "the tunnel did not come up";
  // Not before its time (the daemon counts whole seconds); a loaded machine
  // can only make it later.
  EXPECT_GE(*seconds, 29.0);
  EXPECT_EQ(occurrences(run.output, kServerGivenUp), 1u);
  const HostStep* info = run.step("GetTunnelInfo:");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->block.at("serverPort"), env("E2E_UDP_PORT"));
}

// The plain functions run with exitOnError off: the SDK leaves the refusal
// to the engine, whose run ends with the daemon.
TEST_F(SdkEndToEnd, RefusedClientsRunEndsWithAuthFailedThroughThePlainFunctions) {
  Backend backend(work_ + "/backend",
                  vpnConfig({serverIp_ + " " + env("E2E_UDP_PORT") + " udp"}, {}, "denied"));
  HostRun run = runHost(backend, {});
  ASSERT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.has("Connected: the tunnel ended first"));
  EXPECT_TRUE(run.has("Wait returned 1208 (internal vpn error) on its own"));
  EXPECT_NE(run.output.find("new error event <AUTH_FAILED>"), std::string::npos);
  EXPECT_EQ(run.output.find("[exit on error] enabled"), std::string::npos);
  EXPECT_FALSE(run.has("connected after"));
  EXPECT_FALSE(run.has("GetCurrentState: CONNECTED"));
}

// With exitOnError the SDK ends the run itself, with the event as the status.
TEST_F(SdkEndToEnd, RefusedClientsRunEndsWith1208AndAuthFailedWithExitOnError) {
  Backend backend(work_ + "/backend",
                  vpnConfig({serverIp_ + " " + env("E2E_UDP_PORT") + " udp"}, {}, "denied"));
  // The client takes the backend's settings; it writes "sdk2.log" here.
  ASSERT_EQ(::setenv("QUORVEL_SDK2_SETTINGS", backend.settingsFile().c_str(), 1), 0);
  fs::current_path(work_);

  ClientConfig config;
  config.remote = backend.address();
  config.exitOnError = true;
  Client client(config);
  ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {}).code, 0);
  auto run = std::async(std::launch::async, [&client] { return client.Wait(); });
  if (run.wait_for(30s) != std::future_status::ready) {
    client.Logout();
    run.wait();
    FAIL() << "the run did not end on its own";
  }
  status result = run.get();
  EXPECT_EQ(result.code, 1208);
  EXPECT_EQ(result.message, "AUTH_FAILED");
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(client.GetTunnelInfo().defined);
  EXPECT_EQ(client.CurrentState(), "DISCONNECTED");
}

// A host killed while its tunnel is up cannot clean up: the daemon goes
// because its management session does, and the engine left nothing in the
// file system to begin with.
TEST_F(SdkEndToEnd, HostKilledWhileConnectedLeavesNoEngineFiles) {
  Backend backend(work_ + "/backend", vpnConfig({serverIp_ + " " + env("E2E_UDP_PORT") + " udp"}, {}));
  std::string tmp = work_ + "/tmp";
  fs::create_directories(tmp);
  std::string dir = work_ + "/host";
  fs::create_directories(dir);
  // The daemon, orphaned with its host, becomes this process's child, so
  // that its end can be seen and reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  ChildProcess host(
      {.argv = {QUORVEL_VPN_HOST, "--until-signal", backend.address(), "alice", "secret"},
       .environment = environmentWith({{"QUORVEL_SDK2_SETTINGS", backend.settingsFile()}, {"TMPDIR", tmp}}),
       .directory = dir});
  bool up = host.awaitLine("[host] the tunnel stays up until", 60s).has_value();
  HostRun run = parseHostOutput(std::nullopt, host.output());
  std::printf("--- host output\n%s---\n", run.output.c_str());
  ASSERT_TRUE(up) << "the host did not bring the tunnel up";
  const HostStep* info = run.step("GetTunnelInfo:");
  ASSERT_TRUE(info);
  std::string tun = info->block.at("tunName");
  ASSERT_FALSE(tun.empty());
  EXPECT_TRUE(fs::exists("/sys/class/net/" + tun));

  // The engine made its directory where the host's TMPDIR says, and it is
  // gone already: the daemon is connected.
  size_t at = run.output.find("--management " + tmp + "/quorvel-engine-");
  ASSERT_NE(at, std::string::npos) << "the daemon's management socket is not below " << tmp;
  std::string socket = run.output.substr(at + 13, run.output.find(' ', at + 13) - at - 13);
  EXPECT_FALSE(fs::exists(fs::path(socket).parent_path())) << socket;
  EXPECT_TRUE(fs::is_empty(tmp));

  pid_t daemon = childNamed("openvpn", host.pid());
  ASSERT_NE(daemon, 0) << "no daemon under the host";
  host.signal(SIGKILL);
  EXPECT_EQ(host.wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(reaped(daemon, 30s)) << "the daemon outlived its host";
  EXPECT_TRUE(fs::is_empty(tmp)) << "the killed host left engine files";
  for (auto deadline = Clock::now() + 10s; fs::exists("/sys/class/net/" + tun) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists("/sys/class/net/" + tun)) << "the tun device outlived the daemon";
}

// From verbosity 7 the daemon logs the data channel's keys, from 9 each
// packet, megabytes a second: a backend that asks for it gets 4.
TEST_F(SdkEndToEnd, BackendThatAsksForDebugOutputLeavesNoKeyAndNoFloodInTheLog) {
  expectNoKeyAndNoFloodInTheLog(vpnConfig({serverIp_ + " " + env("E2E_UDP_PORT") + " udp"}, {"verb 11"}),
                                env("E2E_UDP_GATEWAY"), "4");
}

// So does a server that pushes it, in each spelling the daemon reads.
TEST_F(SdkEndToEnd, ServerThatPushesDebugOutputLeavesNoKeyAndNoFloodInTheLog) {
  expectNoKeyAndNoFloodInTheLog(vpnConfig({serverIp_ + " " + env("E2E_LOUD_PORT") + " udp"}, {}),
                                env("E2E_LOUD_GATEWAY"), "3");
}

// The lines that installer scripts write below a client profile: script
// hooks and the level that lets them run, the daemon's account, a Windows
// option, timers, comments after the words. What does not apply here is left
// out with one warning a line, the rest reaches the daemon as it reads it,
// and nothing runs.
TEST_F(SdkEndToEnd, InstallerScriptTailConnectsIgnoringWhatDoesNotApplyAndRunsNothing) {
  const std::string script = markerScript("hook.sh");
  const std::string scripts = "scripts never run here";
  const std::string account = "the engine runs the daemon under an account of its own";
  struct TailLine {
    std::string text;
    std::string daemonLine;  // honored: the line as the daemon reads it
    std::string ignored;     // ignored: the name its warning gives, and why
    std::string why;
  };
  auto honored = [](std::string text, std::string daemonLine) {
    return TailLine{std::move(text), std::move(daemonLine), "", ""};
  };
  auto ignored = [](std::string text, std::string name, std::string why) {
    return TailLine{std::move(text), "", std::move(name), std::move(why)};
  };
  const std::vector<TailLine> tail = {
      ignored("script-security 2", "script-security", scripts),
      ignored("up " + script, "up", scripts),
      ignored("down " + script, "down", scripts),
      ignored("user nobody", "user", account),
      ignored("group nogroup", "group", account),
      ignored("setenv opt block-outside-dns # Prevent Windows 10 DNS leak", "block-outside-dns",
              "it applies to Windows only"),
      honored("fast-io", "fast-io"),
      // After the SDK's keepalive, which they override.
      honored("ping 10", "ping 10"),
      honored("ping-restart 60", "ping-restart 60"),
      honored("remote-cert-tls server   # check the server", "remote-cert-tls server"),
      honored("verb 3 ;quiet", "verb 3"),
  };
  const std::vector<std::string> servers = {serverIp_ + " " + env("E2E_UDP_PORT") + " udp"};
  std::vector<std::string> raw;
  for (const TailLine& line : tail) raw.push_back(line.text);

  InProcessRun run;
  ASSERT_NO_FATAL_FAILURE(runInThisProcess(vpnConfig(servers, raw), env("E2E_UDP_GATEWAY"), run));

  // The SDK's profile has vpnConfig's own raw line, then the tail.
  const std::string head = tunnelProfile(servers, readFile(pki_ + "/ca.crt"), readFile(pki_ + "/client.crt"),
                                         readFile(pki_ + "/client.key"), {"remote-cert-tls server"});
  const int tailStart = static_cast<int>(std::count(head.begin(), head.end(), '\n')) + 1;
  std::vector<std::string> expected;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (tail[i].ignored.empty()) continue;
    expected.push_back("ignoring \"" + tail[i].ignored + "\" (profile line " +
                       std::to_string(tailStart + static_cast<int>(i)) + "): " + tail[i].why);
  }
  EXPECT_EQ(ignoredLineWarnings(run.log), expected);

  // The daemon's profile holds each honored line once, as the daemon reads
  // it, and none of the ignored ones.
  ASSERT_FALSE(run.daemonProfile.empty()) << "the daemon's profile could not be read";
  std::vector<std::string> daemonLines = directiveLines(run.daemonProfile);
  for (const TailLine& line : tail) {
    if (!line.daemonLine.empty()) {
      EXPECT_EQ(std::count(daemonLines.begin(), daemonLines.end(), line.daemonLine), 1)
          << line.daemonLine << " in " << ::testing::PrintToString(daemonLines);
      continue;
    }
    // By its own name and by the line's first word ("setenv" for "setenv opt").
    for (const std::string& name : {line.ignored, line.text.substr(0, line.text.find(' '))}) {
      EXPECT_EQ(std::count_if(daemonLines.begin(), daemonLines.end(),
                              [&](const std::string& l) { return l == name || startsWith(l, name + " "); }),
                0)
          << name << " in " << ::testing::PrintToString(daemonLines);
    }
  }
  // The daemon gets its account from the engine alone, and no script from
  // its command line.
  const std::vector<std::string>& args = run.daemonArgs;
  EXPECT_EQ(std::count(args.begin(), args.end(), "--user"), 1) << ::testing::PrintToString(args);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--group"), 1) << ::testing::PrintToString(args);
  for (const char* option : {"--script-security", "--up", "--down", "--setenv", "--block-outside-dns"}) {
    EXPECT_EQ(std::count(args.begin(), args.end(), option), 0) << option;
  }

  // The daemon waits for each program it runs, so that once it is gone any
  // script it ran has left its mark.
  for (auto deadline = Clock::now() + 10s; childNamed("openvpn") != 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(childNamed("openvpn"), 0) << "the daemon was not reaped";
  EXPECT_FALSE(fs::exists(marker())) << "a script ran";
}

// The daemon ends an inline block at any line that starts with its close
// tag: a CA text can try to end its block early and add lines of its own.
TEST_F(SdkEndToEnd, CaTextThatEndsItsBlockEarlyIsRefusedAndNothingRuns) {
  std::string script = markerScript("verify.sh");
  std::string ca = readFile(pki_ + "/ca.crt");
  std::string hostileCa = work_ + "/hostile-ca.crt";
  writeFile(hostileCa, ca + "</ca>X\nscript-security 2\ntls-verify " + script + "\n<ca>\n" + ca);

  std::vector<std::string> args = vpnConfig({serverIp_ + " " + env("E2E_UDP_PORT") + " udp"}, {});
  *(std::find(args.begin(), args.end(), "--vpn-ca") + 1) = hostileCa;
  expectRefusedBeforeTheDaemon(args, "text after </ca>");
}

// A route delay kept the daemon root, with its session to the server up,
// until the delay ended: the line is left out with a warning, the tunnel
// comes up, and the daemon has given up root.
TEST_F(SdkEndToEnd, RouteDelayIsLeftOutAndTheDaemonGivesUpRootOnceUp) {
  Backend backend(work_ + "/backend",
                  vpnConfig({serverIp_ + " " + env("E2E_UDP_PORT") + " udp"}, {"route-delay 3600 3600"}));
  std::string daemonText;
  HostRun run = runHost(backend, {"--connect-timeout", "20"}, 90s, [&](pid_t host, const HostRun&) {
    expectDaemonRunsAsTheEnginesAccount(host);
    daemonText = daemonProfile(host);
  });
  ASSERT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(run.has("connected after "));
  std::vector<std::string> warnings = ignoredLineWarnings(run.output);
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_TRUE(startsWith(warnings[0], "ignoring \"route-delay\" (profile line ")) << warnings[0];
  ASSERT_FALSE(daemonText.empty());
  EXPECT_EQ(daemonText.find("route-delay"), std::string::npos);
}

// The certificate as "openssl x509 -text" prints it, the key as a PKCS#12
// export gives it, the CA after a comment line: OpenSSL skips what stands
// outside the armor, and so does the engine. The tunnel comes up, and none
// of that text reaches the daemon.
TEST_F(SdkEndToEnd, CertificatesAndKeysAsToolsWriteThemBringTheTunnelUp) {
  // The client's certificate issued again with many names, which the dump
  // prints on one line longer than the daemon reads as one.
  std::string names = "subjectAltName=DNS:client.example.net";
  for (int i = 0; i < 30; ++i) names += ",DNS:host" + std::to_string(i) + ".client.example.net";
  writeFile(work_ + "/client-names.ext", readFile(pki_ + "/client.ext") + names + "\n");
  openssl({"x509", "-req", "-in", pki_ + "/client.csr", "-CA", pki_ + "/ca.crt", "-CAkey", pki_ + "/ca.key",
           "-set_serial", "77", "-days", "2", "-extfile", work_ + "/client-names.ext", "-out",
           work_ + "/client-names.crt"});
  const std::string cert = openssl({"x509", "-in", work_ + "/client-names.crt", "-text"});
  ASSERT_NE(cert.find("Certificate:"), std::string::npos) << cert;
  ASSERT_NE(cert.find("DNS:host29.client.example.net"), std::string::npos) << cert;
  const size_t at = cert.find("DNS:client.example.net");
  ASSERT_GT(cert.find('\n', at) - cert.rfind('\n', at), 255u) << cert;
  const std::string p12 = work_ + "/client.p12";
  openssl({"pkcs12", "-export", "-in", pki_ + "/client.crt", "-inkey", pki_ + "/client.key", "-passout",
           "pass:e2e", "-out", p12});
  ASSERT_TRUE(fs::exists(p12)) << "openssl made no PKCS#12 file";
  const std::string key = openssl({"pkcs12", "-in", p12, "-nocerts", "-nodes", "-passin", "pass:e2e"});
  ASSERT_NE(key.find("Bag Attributes"), std::string::npos) << "no export attributes";
  writeFile(work_ + "/client-text.crt", cert);
  writeFile(work_ + "/client-export.key", key);
  writeFile(work_ + "/ca-commented.crt", "# the provider's CA\n" + readFile(pki_ + "/ca.crt"));

  std::vector<std::string> args = vpnConfig({serverIp_ + " " + env("E2E_UDP_PORT") + " udp"}, {});
  *(std::find(args.begin(), args.end(), "--vpn-cert") + 1) = work_ + "/client-text.crt";
  *(std::find(args.begin(), args.end(), "--vpn-key") + 1) = work_ + "/client-export.key";
  *(std::find(args.begin(), args.end(), "--vpn-ca") + 1) = work_ + "/ca-commented.crt";
  Backend backend(work_ + "/backend", args);
  std::string daemonText;
  HostRun run = runHost(backend, {"--ping"}, 90s,
                        [&](pid_t host, const HostRun&) { daemonText = daemonProfile(host); });
  ASSERT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(run.has("connected after "));
  ASSERT_FALSE(daemonText.empty());
  for (const char* text : {"Certificate:", "Bag Attributes", "localKeyID", "provider's CA"}) {
    EXPECT_EQ(daemonText.find(text), std::string::npos) << text;
  }
}

// The server's certificate pinned by its fingerprint: the pinned server
// lets the tunnel come up (the line form); one pinned to another
// certificate's fingerprint never does (the block form).
TEST_F(SdkEndToEnd, PeerFingerprintLetsInOnlyThePinnedServer) {
  const std::string server = serverIp_ + " " + env("E2E_UDP_PORT") + " udp";
  const std::string pinned = sha256Fingerprint(pki_ + "/server.crt");
  const std::string other = sha256Fingerprint(pki_ + "/denied.crt");
  ASSERT_EQ(pinned.size(), 95u) << pinned;
  ASSERT_EQ(other.size(), 95u) << other;
  {
    Backend backend(work_ + "/backend", vpnConfig({server}, {"peer-fingerprint " + pinned}));
    HostRun run = runHost(backend, {"--ping"});
    ASSERT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.has("connected after "));
  }
  Backend backend(work_ + "/backend-other",
                  vpnConfig({server}, {"<peer-fingerprint>", other, "</peer-fingerprint>"}));
  HostRun run = runHost(backend, {"--connect-timeout", "15"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(run.has("connected after "));
  EXPECT_FALSE(run.has("GetCurrentState: CONNECTED"));
  EXPECT_NE(run.output.find("new error event <CERT_VERIFY_FAIL>"), std::string::npos);
}

// A local port: a privileged one would be bound by the daemon while it is
// root, and refuses the profile; another is the daemon's socket.
TEST_F(SdkEndToEnd, PrivilegedLocalPortIsRefusedAndAnotherIsTheDaemonsSocket) {
  const std::string server = serverIp_ + " " + env("E2E_UDP_PORT") + " udp";
  expectRefusedBeforeTheDaemon(vpnConfig({server}, {"lport 22"}),
                               "directive \"lport\" asks for the privileged port 22");
  Backend backend(work_ + "/backend-unprivileged", vpnConfig({server}, {"lport 41194"}));
  bool bound = false;
  HostRun run = runHost(backend, {"--ping"}, 90s, [&](pid_t host, const HostRun&) {
    for (const SocketRow& row : socketsOf(childNamed("openvpn", host), {"udp", "udp6"})) {
      bound = bound || row.localPort == 41194;
    }
  });
  ASSERT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(bound) << "the daemon holds no socket on UDP port 41194";
}

TEST_F(SdkEndToEnd, TxQueueLengthIsTheTunDevicesQueueLength) {
  Backend backend(work_ + "/backend",
                  vpnConfig({serverIp_ + " " + env("E2E_UDP_PORT") + " udp"}, {"txqueuelen 200"}));
  std::string queueLength;
  HostRun run = runHost(backend, {}, 90s, [&](pid_t, const HostRun& sofar) {
    const HostStep* info = sofar.step("GetTunnelInfo:");
    if (info && info->block.count("tunName")) {
      queueLength = readFile("/sys/class/net/" + info->block.at("tunName") + "/tx_queue_len");
    }
  });
  ASSERT_EQ(run.exitStatus, 0);
  EXPECT_EQ(queueLength, "200\n");
}

// A host gets its tunnel in each of the ways a host is given CAP_NET_ADMIN;
// then the daemon runs under the host's own account with that capability
// alone. (As root, the tunnel tests above see it give up root once up.)
TEST_F(SdkEndToEnd, AccountWithAmbientNetAdminGetsItsTunnelUnderItsOwnAccount) {
  expectTunnelWithDaemonAs(withTunNode("0666", asAccount(hostForTheAccount(), {"--inh-caps=+net_admin",
                                                                               "--ambient-caps=+net_admin"})),
                           kHostUid, kHostGid);
}

// The usual way to give a desktop program its tun rights. The program then
// runs in secure mode, where its caller's environment is not its own: an
// account that runs it with settings of its own, naming a program of its
// own for the daemon, gets the tunnel of the installation's settings, and
// its program never runs.
TEST_F(SdkEndToEnd, FileCappedHostRunByAnAccountTakesOnlyTheInstallationsSettings) {
  auto backend = udpBackend(work_ + "/backend");
  HostLaunch launch =
      withTunNode("0666", withEtc({installationSettings(*backend)}, asAccount(fileCappedHost())));
  launch.settings = work_ + "/own-settings.conf";
  writeFile(launch.settings,
            readFile(backend->settingsFile()) + "openvpn_binary = " + markerScript("not-openvpn") + "\n");
  ASSERT_EQ(::chown(launch.settings.c_str(), kHostUid, kHostGid), 0);

  HostRun run = expectTunnelWithDaemonAs(*backend, launch, kHostUid, kHostGid);
  EXPECT_EQ(occurrences(run.output, "ignoring $QUORVEL_SDK2_SETTINGS: in secure mode"), 1u);
  EXPECT_NE(run.output.find("started the tunnel daemon (pid"), std::string::npos);
  EXPECT_EQ(run.output.find("not-openvpn"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker()));
}

// The daemon program of the installation's settings belongs to another
// account, which could make it anything: a host in secure mode starts
// nothing.
TEST_F(SdkEndToEnd, FileCappedHostStartsNoDaemonProgramAnotherAccountOwns) {
  auto backend = udpBackend(work_ + "/backend");
  const std::string program = "/etc/quorvel-sdk2/openvpn";
  EtcFile settings = installationSettings(*backend, "openvpn_binary = " + program + "\n");
  EtcFile theirs{"quorvel-sdk2/openvpn", "#!/bin/sh\ntouch " + marker() + "\n", 0755, kHostUid, kHostGid};
  expectNoTunnel(
      *backend, withTunNode("0666", withEtc({settings, theirs}, asAccount(fileCappedHost()))),
      {"the tunnel daemon " + program + " is not started: " + program + " belongs to uid 4711, not to root",
       "starts only a program that only root can change"},
      "CLIENT_SETUP");
  EXPECT_FALSE(fs::exists(marker()));
}

// An account of the daemon's own, which no other process shares.
TEST_F(SdkEndToEnd, RootsDaemonRunsAsTheAccountTheInstallationNames) {
  auto backend = udpBackend(work_ + "/backend");
  std::ofstream(backend->settingsFile(), std::ios::app) << "daemon_user = quorvel-vpn\n";
  const EtcFile passwd{"passwd",
                       readFile("/etc/passwd") + "quorvel-vpn:x:4712:4712::/nonexistent:/usr/sbin/nologin\n"};
  const EtcFile group{"group", readFile("/etc/group") + "quorvel-vpn:x:4712:\n"};
  expectTunnelWithDaemonAs(*backend, withEtc({passwd, group}, asRoot()), 4712, 4712);
}

// What the engine honours, under the daemon's confinement: a server found
// by name (from the hosts file), reached over IPv6, a tunnel that carries
// IPv6 too, and a reconnect on the tun device the daemon kept.
TEST_F(SdkEndToEnd, ServerFoundByNameOverIpv6CarriesBothFamiliesThroughAReconnect) {
  Backend backend(work_ + "/backend", vpnConfig({"vpn6.quorvel.test " + env("E2E_V6_PORT") + " udp6"}, {}));
  const EtcFile hosts{"hosts", readFile("/etc/hosts") + env("E2E_SERVER_IP6") + " vpn6.quorvel.test\n"};
  std::optional<int> pinged4, pinged6;
  HostRun run = runHost(
      backend, {"--reconnect"}, 90s,
      [&](pid_t host, const HostRun&) {
        expectDaemonRunsAsTheEnginesAccount(host);
        pinged4 = ping(env("E2E_V6_GATEWAY"), 3);
        pinged6 = ping(env("E2E_V6_GATEWAY6"), 3);
      },
      withEtc({hosts}, asRoot()));
  ASSERT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(run.has("the tunnel is back after "));
  EXPECT_EQ(pinged4, 0);
  EXPECT_EQ(pinged6, 0);
  auto infos = run.all("GetTunnelInfo:");
  ASSERT_EQ(infos.size(), 2u);
  for (const HostStep* info : infos) {
    EXPECT_EQ(info->block.at("serverHost"), "vpn6.quorvel.test");
    EXPECT_EQ(info->block.at("serverIP"), env("E2E_SERVER_IP6"));
    EXPECT_TRUE(startsWith(info->block.at("vpnIP6"), "fd00:204::")) << info->block.at("vpnIP6");
  }
}

// As systemd's CapabilityBoundingSet=CAP_NET_ADMIN leaves root: it cannot
// change accounts, so its daemon stays root, with CAP_NET_ADMIN alone.
TEST_F(SdkEndToEnd, RootBehindABoundingSetOfNetAdminGetsItsTunnel) {
  expectTunnelWithDaemonAs(asRoot({"--bounding-set=-all,+net_admin"}), 0, 0);
}

TEST_F(SdkEndToEnd, HostWithoutTheTunnelsRightsIsToldWhatToGrant) {
  const std::string host = hostForTheAccount();
  expectNoTunnel(work_ + "/backend", withTunNode("0666", asAccount(host)),
                 {"(uid 4711) lacks CAP_NET_ADMIN", "run the host as root",
                  "\"setcap cap_net_admin+ep " + fs::canonical(host).string() + "\"",
                  "AmbientCapabilities=CAP_NET_ADMIN"});
  // It holds the capability, but its account cannot open the node.
  expectNoTunnel(work_ + "/backend-2",
                 withTunNode("0600", asAccount(host, {"--inh-caps=+net_admin", "--ambient-caps=+net_admin"})),
                 {"(uid 4711) cannot open /dev/net/tun for reading and writing: Permission denied",
                  "the node has mode 0600 and belongs to root:root", "Debian's default mode is 0666"});
}

}  // namespace
}  // namespace quorvel::testing
