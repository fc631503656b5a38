// The tunnel through quorvel::Client beside the bare openvpn daemon started
// directly with the same profile, on the private network of
// tests/e2e/tunnel_env.sh (run it through bench/tunnel_bench.sh):
//
// - set-up: from Wait() until Connected(), against from the daemon's exec
//   until it logs "Initialization Sequence Completed"; both ends are polled
//   alike, every 0.2 ms, and the bare daemon runs with the engine's account
//   options (--user, --group, --persist-tun), as the SDK's daemon does;
// - throughput: iperf3 (TCP) through the tunnel to the server's tunnel
//   address, against the same through the bare daemon's tunnel;
// - idle: the processor time a connected tunnel without traffic takes, in
//   percent of one core: the engine's loop (the thread in Wait()), the whole
//   process that hosts the SDK and the daemon it runs, against the bare
//   daemon.
//
// Rounds alternate between the two, each first every other round, so that
// drift of the machine and the order affect both alike. Set-up rounds are
// short and many; throughput rounds run iperf3 on the tunnel of a set-up.
// Idle rounds measure a stretch of a tunnel that has settled after its
// set-up. The report gives medians and their ratios against the targets
// (set-up <= 1.1 x the bare daemon's, throughput >= 0.95 x); idle has none.
//
//   tunnel_bench [set-up rounds (default 100)] [throughput rounds (default 12)]
//                [iperf3 seconds (default 5)] [idle rounds (default 3)]
//                [idle seconds (default 10)]
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "child_process.h"
#include "daemon/daemon_account.h"
#include "openvpn/engine/daemon_settings.h"
#include "quorvel/client.h"
#include "quorvel/protocol.h"
#include "test_backend.h"
#include "test_files.h"
#include "tunnel_profile.h"

namespace {

namespace sdk = quorvel::rpc::sdk;
using Clock = std::chrono::steady_clock;
using quorvel::testing::childNamed;
using quorvel::testing::ChildProcess;
using quorvel::testing::readFile;
using namespace std::chrono_literals;

constexpr double kSetupTarget = 1.1;
constexpr double kThroughputTarget = 0.95;
constexpr int kIperfPort = 5201;
// How often each side's set-up is checked for its end.
constexpr auto kPollInterval = 200us;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value)
    throw std::runtime_error(std::string(name) + " is not set: run bench/tunnel_bench.sh");
  return value;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Seconds of processor time on `clock`, a CPU-time clock.
double cpuSeconds(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) throw std::runtime_error("cannot read a CPU-time clock");
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

clockid_t processClock(pid_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) throw std::runtime_error("no CPU-time clock for a process");
  return clock;
}

enum class SetUp { Done, Failed, TimedOut };

// Checks `step` every kPollInterval until it says the set-up is done or has
// failed, or `timeout` passes: the one way both set-ups are timed.
template <typename Step>
SetUp pollSetUp(Step step, std::chrono::seconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    if (std::optional<bool> done = step()) return *done ? SetUp::Done : SetUp::Failed;
    if (Clock::now() > until) return SetUp::TimedOut;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Megabits per second received by the iperf3 server through the tunnel;
// nothing when iperf3 fails.
std::optional<double> iperf(const std::string& server, int seconds) {
  // The server may still be settling in after the tunnel came up.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ChildProcess client({.argv = {"iperf3", "--client", server, "--port", std::to_string(kIperfPort),
                                  "--time", std::to_string(seconds), "--json"}});
    if (client.wait(std::chrono::seconds(seconds) + 60s) == 0) {
      const std::string json = client.output();
      size_t at = json.find("\"sum_received\"");
      if (at != std::string::npos) at = json.find("\"bits_per_second\":", at);
      if (at != std::string::npos) return std::stod(json.substr(at + 18)) / 1e6;
    }
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

// What a round does with its tunnel once it is up.
enum class Load { None, Iperf, Idle };

// Processor time of an idle tunnel, in percent of one core.
struct IdleCpu {
  double engineLoop = 0;  // the thread in Wait()
  double process = 0;     // the whole process that hosts the SDK
  double daemon = 0;
};

struct Sample {
  double setupMs = 0;
  double mbits = 0;
  IdleCpu idle;
};

class Bench {
 public:
  Bench(int seconds, int idleSeconds)
      : seconds_(seconds),
        idleSeconds_(idleSeconds),
        tunnelServer_(env("E2E_UDP_GATEWAY")),
        work_(env("E2E_WORK")),
        openvpn_(env("E2E_OPENVPN")) {
    std::string pki = env("E2E_PKI");
    std::string server = env("E2E_SERVER_IP") + " " + env("E2E_UDP_PORT") + " udp";
    std::vector<std::string> raw = {"remote-cert-tls server"};

    sdk::ConfigResponse response = quorvel::testing::defaultConfigResponse();
    sdk::Config* config = response.mutable_config();
    config->clear_server();
    config->add_server(server);
    config->set_dev("tun");
    config->set_ca(readFile(pki + "/ca.crt"));
    config->set_cert(readFile(pki + "/client.crt"));
    config->set_key(readFile(pki + "/client.key"));
    config->clear_rawconfigs();
    for (const std::string& line : raw) config->add_rawconfigs(line);
    backend_.answerRequireConfig(quorvel::testing::Answer<sdk::ConfigResponse>::replying(response));

    config_.remote = backend_.address();
    const auto& p = backend_.pki();
    config_.tls = quorvel::BackendTLS{p.ca.certPem, p.client.certPem, p.client.keyPem, p.serverName};

    // The profile the SDK builds from that configuration, for the bare daemon.
    const std::string profilePath = work_ + "/bench-profile.conf";
    quorvel::testing::writeFile(profilePath, quorvel::testing::tunnelProfile(
                                                 {server}, config->ca(), config->cert(), config->key(), raw));
    daemonArguments_ = {openvpn_, "--config", profilePath,    "--suppress-timestamps",
                        "--verb", "3",        "--persist-tun"};
    auto account = openvpn::engine::daemon::daemonAccount(openvpn::engine::DaemonSettings{}.user);
    if (!account) throw std::runtime_error(account.error());
    daemonArguments_.insert(daemonArguments_.end(), {"--user", account->user, "--group", account->group});
  }

  // Login (not timed), Wait() in a thread until Connected(), `load`, stop.
  Sample throughSdk(Load load) {
    quorvel::Client client(config_);
    if (client.Login("alice", "secret", std::nullopt, {}).code != 0) throw std::runtime_error("login failed");
    struct WaitCalled {
      Clock::time_point at;
      clockid_t threadClock;
    };
    std::promise<WaitCalled> waitCalled;
    auto started = waitCalled.get_future();
    auto run = std::async(std::launch::async, [&client, &waitCalled] {
      clockid_t threadClock{};
      ::pthread_getcpuclockid(::pthread_self(), &threadClock);
      waitCalled.set_value({Clock::now(), threadClock});
      return client.Wait();
    });
    WaitCalled called = started.get();
    Clock::time_point start = called.at;
    SetUp setUp = pollSetUp(
        [&]() -> std::optional<bool> {
          if (client.Connected()) return true;
          if (run.wait_for(0s) == std::future_status::ready) return false;
          return std::nullopt;
        },
        30s);
    if (setUp != SetUp::Done) {
      client.Logout();
      run.wait();
      throw std::runtime_error("the SDK's tunnel did not connect");
    }
    Sample sample{millisecondsSince(start), 0, {}};
    std::optional<double> mbits = load == Load::Iperf ? iperf(tunnelServer_, seconds_) : 0.0;
    if (load == Load::Idle) {
      const pid_t daemon = childNamed("openvpn");
      if (daemon == 0) throw std::runtime_error("no openvpn process under this one");
      std::vector<clockid_t> clocks = {called.threadClock, CLOCK_PROCESS_CPUTIME_ID, processClock(daemon)};
      std::vector<double> cpu = idleCpu(clocks);
      sample.idle = {cpu[0], cpu[1], cpu[2]};
    }
    client.Logout();
    if (run.get().code != 0) throw std::runtime_error("the SDK's run did not end with success");
    if (!mbits) throw std::runtime_error("iperf3 failed through the SDK's tunnel");
    sample.mbits = *mbits;
    return sample;
  }

  // The daemon on the same profile, with the verbosity and the account
  // options the engine gives it, without its management interface.
  Sample bareDaemon(Load load) {
    static const std::string kCompleted = "Initialization Sequence Completed";
    ChildProcess daemon({.argv = daemonArguments_});
    // From the daemon's exec, where the helper returns: its fork of this
    // process, which holds the SDK, gRPC and the test backend, takes
    // milliseconds that neither a shell nor the engine's posix_spawn spends.
    auto start = Clock::now();
    std::string output;
    SetUp setUp = pollSetUp(
        [&]() -> std::optional<bool> {
          // Read after the end is seen, so that its last words count.
          bool ended = !daemon.running();
          size_t from = output.size() < kCompleted.size() ? 0 : output.size() - kCompleted.size();
          output += daemon.outputFrom(output.size());
          if (output.find(kCompleted, from) != std::string::npos) return true;
          if (ended) return false;
          return std::nullopt;
        },
        30s);
    if (setUp != SetUp::Done) throw std::runtime_error("the bare daemon did not connect: " + daemon.output());
    Sample sample{millisecondsSince(start), 0, {}};
    std::optional<double> mbits = load == Load::Iperf ? iperf(tunnelServer_, seconds_) : 0.0;
    if (load == Load::Idle) sample.idle.daemon = idleCpu({processClock(daemon.pid())})[0];
    daemon.signal(SIGTERM);
    daemon.wait(30s);
    if (!mbits) throw std::runtime_error("iperf3 failed through the bare daemon's tunnel");
    sample.mbits = *mbits;
    return sample;
  }

 private:
  // Percent of one core each clock ran in the idle stretch, which starts
  // once the set-up's traffic has died down.
  std::vector<double> idleCpu(const std::vector<clockid_t>& clocks) const {
    std::this_thread::sleep_for(2s);
    std::vector<double> before;
    for (clockid_t clock : clocks) before.push_back(cpuSeconds(clock));
    auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds_));
    double wall = std::chrono::duration<double>(Clock::now() - from).count();
    std::vector<double> percent;
    for (size_t i = 0; i < clocks.size(); ++i)
      percent.push_back(100 * (cpuSeconds(clocks[i]) - before[i]) / wall);
    return percent;
  }

  const int seconds_;
  const int idleSeconds_;
  const std::string tunnelServer_, work_, openvpn_;
  quorvel::testing::TestBackend backend_;
  quorvel::ClientConfig config_;
  std::vector<std::string> daemonArguments_;  // the bare daemon's
};

void report(FILE* out, const char* what, const char* unit, const std::vector<double>& sdkValues,
            const std::vector<double>& bareValues, bool lowerIsBetter, double target) {
  double sdkMedian = median(sdkValues), bareMedian = median(bareValues);
  double ratio = sdkMedian / bareMedian;
  bool met = lowerIsBetter ? ratio <= target : ratio >= target;
  auto range = [](const std::vector<double>& v) {
    return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  auto [sdkMin, sdkMax] = range(sdkValues);
  auto [bareMin, bareMax] = range(bareValues);
  std::fprintf(out, "%s\n", what);
  std::fprintf(out, "  through the SDK : median %8.1f %s  (%.1f to %.1f)\n", sdkMedian, unit, sdkMin, sdkMax);
  std::fprintf(out, "  bare daemon     : median %8.1f %s  (%.1f to %.1f)\n", bareMedian, unit, bareMin,
               bareMax);
  std::fprintf(out, "  ratio (median)  : %.3f  (target %s %.2f: %s)\n", ratio,
               lowerIsBetter ? "<=" : ">=", target, met ? "met" : "MISSED");
}

// `rounds` pairs of samples, alternating which one goes first.
void measure(Bench& bench, int rounds, Load load, std::vector<Sample>& sdkSamples,
             std::vector<Sample>& bareSamples) {
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      sdkSamples.push_back(bench.throughSdk(load));
      bareSamples.push_back(bench.bareDaemon(load));
    } else {
      bareSamples.push_back(bench.bareDaemon(load));
      sdkSamples.push_back(bench.throughSdk(load));
    }
    const Sample& s = sdkSamples.back();
    const Sample& b = bareSamples.back();
    switch (load) {
      case Load::None:
        std::fprintf(stderr, "set-up round %d: SDK %.1f ms, bare daemon %.1f ms\n", i + 1, s.setupMs,
                     b.setupMs);
        break;
      case Load::Iperf:
        std::fprintf(stderr, "throughput round %d: SDK %.0f Mbit/s, bare daemon %.0f Mbit/s\n", i + 1,
                     s.mbits, b.mbits);
        break;
      case Load::Idle:
        std::fprintf(
            stderr,
            "idle round %d: SDK engine loop %.3f %%, process %.3f %%, daemon %.3f %%; bare daemon %.3f %%\n",
            i + 1, s.idle.engineLoop, s.idle.process, s.idle.daemon, b.idle.daemon);
        break;
    }
  }
}

template <typename Field>
std::vector<double> values(const std::vector<Sample>& samples, Field field) {
  std::vector<double> v;
  for (const Sample& s : samples) v.push_back(field(s));
  return v;
}

void reportIdle(FILE* out, const char* what, const std::vector<Sample>& sdkSamples,
                const std::vector<Sample>& bareSamples) {
  auto line = [out](const char* who, const std::vector<double>& v) {
    std::fprintf(out, "  %-26s: median %7.3f %%  (%.3f to %.3f)\n", who, median(v),
                 *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  std::fprintf(out, "%s\n", what);
  line("SDK: engine loop (Wait())", values(sdkSamples, [](const Sample& s) { return s.idle.engineLoop; }));
  line("SDK: whole process", values(sdkSamples, [](const Sample& s) { return s.idle.process; }));
  line("SDK: its daemon", values(sdkSamples, [](const Sample& s) { return s.idle.daemon; }));
  line("bare daemon", values(bareSamples, [](const Sample& s) { return s.idle.daemon; }));
}

}  // namespace

int main(int argc, char** argv) {
  const int setupRounds = argc > 1 ? std::max(1, atoi(argv[1])) : 100;
  const int throughputRounds = argc > 2 ? std::max(1, atoi(argv[2])) : 12;
  const int seconds = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
  const int idleRounds = argc > 4 ? std::max(1, atoi(argv[4])) : 3;
  const int idleSeconds = argc > 5 ? std::max(1, atoi(argv[5])) : 10;

  // The SDK writes "sdk2.log" into the working directory and its lines to
  // standard output: keep both out of the way of the report.
  std::fflush(stdout);
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(devNull, STDOUT_FILENO);

  try {
    if (chdir(env("E2E_WORK").c_str()) != 0) throw std::runtime_error("cannot enter E2E_WORK");
    // The iperf3 server listens in the server's namespace, on every address.
    ChildProcess iperfServer({.argv = {"ip", "netns", "exec", env("E2E_SERVER_NS"), "iperf3", "--server",
                                       "--port", std::to_string(kIperfPort)}});
    Bench bench(seconds, idleSeconds);

    // One round of each first, not counted: caches, the server's first client.
    bench.throughSdk(Load::None);
    bench.bareDaemon(Load::None);
    std::vector<Sample> sdkSetup, bareSetup, sdkTraffic, bareTraffic, sdkIdle, bareIdle;
    measure(bench, setupRounds, Load::None, sdkSetup, bareSetup);
    measure(bench, throughputRounds, Load::Iperf, sdkTraffic, bareTraffic);
    measure(bench, idleRounds, Load::Idle, sdkIdle, bareIdle);

    std::fprintf(out, "tunnel over UDP in network namespaces, openvpn 2.6, the same profile both ways\n");
    char title[160];
    std::snprintf(title, sizeof title,
                  "set-up, %d rounds: Wait() to Connected(), against daemon exec to "
                  "\"Initialization Sequence Completed\", both polled every %.1f ms",
                  setupRounds, std::chrono::duration<double, std::milli>(kPollInterval).count());
    auto setupMs = [](const Sample& s) { return s.setupMs; };
    auto mbits = [](const Sample& s) { return s.mbits; };
    report(out, title, "ms", values(sdkSetup, setupMs), values(bareSetup, setupMs), true, kSetupTarget);
    std::snprintf(title, sizeof title, "throughput, %d rounds: iperf3 (TCP, %d s) through the tunnel",
                  throughputRounds, seconds);
    report(out, title, "Mbit/s", values(sdkTraffic, mbits), values(bareTraffic, mbits), false,
           kThroughputTarget);
    std::snprintf(
        title, sizeof title,
        "idle, %d rounds of %d s: processor time of a connected tunnel without traffic, in %% of one core",
        idleRounds, idleSeconds);
    reportIdle(out, title, sdkIdle, bareIdle);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_bench: %s\n", e.what());
    return 1;
  }
  std::fclose(out);
  return 0;
}
