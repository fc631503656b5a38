// A stop that comes right after the run begins (issue 19): one thread is
// started to call Wait(), and 0 to 5 ms later another calls Stop() or
// Logout(). The stop then finds the run in "login_done" (it is remembered,
// and the run ends before it begins) or in "sync_started" (it stops the
// tunnel); it must never be lost. Through both interfaces, with the
// engine's scripted driver and with the real daemon. Run under
// ThreadSanitizer in CI.
//
// A lost stop never returns: the scripted tunnel waits for its stop, and
// the daemon for a server that does not answer. The limit on each Wait()
// only catches that; it is far above what the runs take, so that a loaded
// machine cannot fail it. The longest Wait() seen is printed with the table.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cannot_run_here.h"
#include "child_process.h"
#include "quorvel/client.h"
#include "quorvel/quorvel.h"
#include "sdk_fixture.h"
#include "silent_server.h"
#include "tunnel_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace sdk = quorvel::rpc::sdk;
using openvpn::engine::ScopedScript;
using openvpn::engine::Script;
using quorvel::testing::Background;
using quorvel::testing::SilentServer;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using namespace std::chrono_literals;

constexpr const char* kDaemon = "/usr/sbin/openvpn";

// The stop's delay after the thread that calls Wait() was started.
constexpr std::array<microseconds, 6> kDelays = {0us, 100us, 500us, 1000us, 2000us, 5000us};
// Against a hang only; see above.
constexpr auto kReturnsWithin = 20s;

// sleep_for cannot wait 100 µs: spin.
void spinUntil(Clock::time_point until) {
  while (Clock::now() < until) {
  }
}

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One interface's way through a run: log in (a new client through the plain
// functions), wait, stop.
struct Interface {
  const char* name;
  std::function<bool()> login;
  std::function<int()> wait;  // the status code
  std::function<void()> stop;
  std::function<void()> release;  // after the run
};

// What the runs at one delay showed.
struct Row {
  int runs = 0;
  int beforeItBegan = 0;  // the stop found "login_done": no tunnel
  int whileRunning = 0;   // the stop found the run and stopped its tunnel
  double slowestMs = 0;   // the longest Wait(), from its thread's start
};

class StopRaceTest : public quorvel::testing::BackendTest {
 protected:
  Interface classInterface() {
    return Interface{
        "Client::Logout",
        [this] {
          client_ = std::make_unique<quorvel::Client>(config());
          return client_->Login("alice", "secret", std::nullopt, {}).code == 0;
        },
        [this] { return client_->Wait().code; },
        [this] { EXPECT_EQ(client_->Logout().code, 0); },
        [this] { client_.reset(); },
    };
  }
  Interface plainFunctions() {
    return Interface{
        "Stop()",
        [this] { return QuorvelLogin(backend.address().c_str(), "alice", "secret", nullptr) == 0; },
        [] { return Wait(); },
        [] { EXPECT_EQ(Stop(), 0); },
        [] {},
    };
  }

  // Runs the table `repeats` times through `via`. `outcome` tells, after a
  // run, whether it had a tunnel (the stop found it running) and checks
  // what the run left.
  void runTable(Interface via, int repeats, const std::function<bool()>& outcome) {
    std::array<Row, kDelays.size()> rows{};
    for (int round = 0; round < repeats; ++round) {
      for (size_t d = 0; d < kDelays.size(); ++d) {
        SCOPED_TRACE(std::string(via.name) + " after " + std::to_string(kDelays[d].count()) + " us, round " +
                     std::to_string(round));
        ASSERT_TRUE(via.login());
        std::optional<Background<int>> run;
        run.emplace(via.wait, via.stop);
        const Clock::time_point started = Clock::now();
        spinUntil(started + kDelays[d]);
        via.stop();
        ASSERT_TRUE(run->finishedWithin(kReturnsWithin)) << "the stop was lost";
        const Clock::time_point returned = Clock::now();
        EXPECT_EQ(run->result(), 0);
        run.reset();

        Row& row = rows[d];
        ++row.runs;
        ++(outcome() ? row.whileRunning : row.beforeItBegan);
        row.slowestMs = std::max(row.slowestMs, msBetween(started, returned));
        via.release();
      }
    }
    std::printf("\n%s, %d rounds: stop after the Wait thread started\n", via.name, repeats);
    std::printf("  delay   runs  before it began  while running  slowest Wait\n");
    for (size_t d = 0; d < kDelays.size(); ++d) {
      const Row& row = rows[d];
      std::printf("  %3.1f ms  %4d  %15d  %13d  %9.1f ms\n", kDelays[d].count() / 1000.0, row.runs,
                  row.beforeItBegan, row.whileRunning, row.slowestMs);
    }
    std::fflush(stdout);
  }

  std::unique_ptr<quorvel::Client> client_;
};

// With the scripted driver: the tunnel comes up and waits for its stop.
class ScriptedStopRaceTest : public StopRaceTest {
 protected:
  static constexpr int kRounds = 20;

  ScriptedStopRaceTest()
      : engine(Script().ready().connected(quorvel::testing::connectionInfo()).waitForStop()) {}

  // The last client's run: a tunnel that its one stop reached, or none.
  bool scriptedOutcome() {
    auto trace = engine.trace(engine.clientCount() - 1);
    if (!trace || !trace->started()) return false;
    EXPECT_TRUE(trace->finished());
    EXPECT_EQ(trace->stopRequests(), 1);
    return true;
  }

  ScopedScript engine;
};

TEST_F(ScriptedStopRaceTest, ClassInterface) {
  runTable(classInterface(), kRounds, [this] { return scriptedOutcome(); });
}

TEST_F(ScriptedStopRaceTest, PlainFunctions) {
  runTable(plainFunctions(), kRounds, [this] { return scriptedOutcome(); });
}

// With the real daemon: the backend's configuration names a server that
// never answers, with real certificates so that the daemon starts.
class DaemonStopRaceTest : public StopRaceTest {
 protected:
  static constexpr int kRounds = 2;

  void SetUp() override {
    if (::access(kDaemon, X_OK) != 0) QUORVEL_CANNOT_RUN_HERE("no openvpn daemon at " << kDaemon);
    sdk::ConfigResponse response = quorvel::testing::defaultConfigResponse();
    sdk::Config* config = response.mutable_config();
    config->clear_server();
    config->add_server("127.0.0.1 " + std::to_string(server_.port()) + " udp");
    config->set_ca(backend.pki().ca.certPem);
    config->set_cert(backend.pki().client.certPem);
    config->set_key(backend.pki().client.keyPem);
    backend.answerRequireConfig(quorvel::testing::Answer<sdk::ConfigResponse>::replying(response));

    // The engine's private directories go here, so that the test sees them.
    std::string pattern = (fs::temp_directory_path() / "quorvel-stop-race-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    tmp_ = pattern;
    if (const char* tmp = std::getenv("TMPDIR")) previousTmp_ = tmp;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    if (previousTmp_) {
      ::setenv("TMPDIR", previousTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(tmp_);
  }

  // The last run left no daemon and no engine directory; it had a tunnel
  // when the engine's log says that it started a daemon for it.
  bool daemonOutcome(size_t& daemonsSoFar) {
    EXPECT_EQ(quorvel::testing::childNamed("openvpn"), 0) << "a daemon is left";
    EXPECT_TRUE(fs::is_empty(tmp_)) << "an engine directory is left";
    size_t started = 0;
    for (const std::string& line : log_.messages("core")) {
      started += line.rfind("starting the tunnel daemon: ", 0) == 0;
    }
    bool hadDaemon = started > daemonsSoFar;
    EXPECT_LE(started, daemonsSoFar + 1);
    daemonsSoFar = started;
    return hadDaemon;
  }

  // The daemon waits for its server until it is stopped.
  SilentServer server_{SOCK_DGRAM};
  std::string tmp_;
  std::optional<std::string> previousTmp_;
  quorvel::testing::LogCapture log_;
};

TEST_F(DaemonStopRaceTest, ClassInterface) {
  size_t lines = 0;
  runTable(classInterface(), kRounds, [&] { return daemonOutcome(lines); });
}

TEST_F(DaemonStopRaceTest, PlainFunctions) {
  size_t lines = 0;
  runTable(plainFunctions(), kRounds, [&] { return daemonOutcome(lines); });
}

}  // namespace
