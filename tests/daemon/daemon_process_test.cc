// The daemon's child process as real programs see it: what they start with
// and what stops them from starting.
#include "daemon/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cannot_run_here.h"
#include "thread_capabilities.h"

namespace openvpn::engine::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr CapabilitySet kNetAdmin = capabilityBit(CAP_NET_ADMIN);

// Everything the program writes until it ends, then reaps it.
std::string outputUntilExit(DaemonProcess& process) {
  std::string output;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd fd{process.outputFd(), POLLIN, 0};
    if (::poll(&fd, 1, 100) < 0) break;
    char chunk[4096];
    ssize_t n = ::read(process.outputFd(), chunk, sizeof(chunk));
    if (n == 0) break;
    if (n > 0) output.append(chunk, static_cast<size_t>(n));
  }
  while (!process.tryReap() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return output;
}

// The program's own status lines of `fields` ("CapPrm", "NoNewPrivs", ...),
// read by grep from its own /proc entry.
std::string statusOfStartedProgram(const ChildLimits& limits, const std::string& fields) {
  auto process =
      DaemonProcess::start({"/bin/grep", "-E", "^(" + fields + "):", "/proc/self/status"}, "", limits);
  if (!process) return "not started: " + process.error().message;
  return outputUntilExit(*process);
}

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvel-process-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(DaemonProcessTest, EveryProgramStartsWithNoNewPrivileges) {
  EXPECT_EQ(statusOfStartedProgram({}, "NoNewPrivs"), "NoNewPrivs:\t1\n");
}

// Only a thread that holds CAP_NET_ADMIN can hand it on.
TEST_F(DaemonProcessTest, ProgramLimitedToCapabilitiesHoldsThemAloneInEverySet) {
  if (!canHandOn(kNetAdmin)) QUORVEL_CANNOT_RUN_HERE("needs CAP_NET_ADMIN");
  EXPECT_EQ(statusOfStartedProgram({kNetAdmin, ""}, "CapInh|CapPrm|CapEff|CapAmb|NoNewPrivs"),
            "CapInh:\t0000000000001000\n"
            "CapPrm:\t0000000000001000\n"
            "CapEff:\t0000000000001000\n"
            "CapAmb:\t0000000000001000\n"
            "NoNewPrivs:\t1\n");
}

// The host's signal mask and ignored signals, and its descriptors without
// close-on-exec, stay with the host.
TEST_F(DaemonProcessTest, ProgramGetsNoSignalStateAndNoDescriptorOfTheHost) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  sigset_t term, previousMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previousMask), 0);
  struct sigaction ignore {
  }, previousHup{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previousHup), 0);

  auto process = DaemonProcess::start({"/bin/sh", "-c",
                                       "grep -E '^Sig(Blk|Ign):' /proc/self/status; test -e /proc/self/fd/" +
                                           std::to_string(leaked[1]) + " && echo leaked || echo closed"},
                                      "", {});
  ::sigaction(SIGHUP, &previousHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(process) << process.error().message;
  EXPECT_EQ(outputUntilExit(*process), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nclosed\n");
}

// Tried with what the program starts with: without CAP_DAC_OVERRIDE even
// root cannot open a node its mode keeps it from, and then nothing starts.
TEST_F(DaemonProcessTest, DeviceTheProgramCouldNotOpenStopsItBeforeItRuns) {
  if (!canHandOn(kNetAdmin)) QUORVEL_CANNOT_RUN_HERE("needs CAP_NET_ADMIN");
  const std::string readOnly = dir_ + "/read-only";
  { std::ofstream(readOnly) << ""; }
  ASSERT_EQ(::chmod(readOnly.c_str(), 0400), 0);
  const std::string marker = dir_ + "/ran";
  struct Case {
    std::string device;
    int error;
  };
  for (const Case& c : {Case{dir_ + "/missing", ENOENT}, Case{readOnly, EACCES}}) {
    SCOPED_TRACE(c.device);
    auto process = DaemonProcess::start({"/usr/bin/touch", marker}, "", {kNetAdmin, c.device});
    ASSERT_FALSE(process);
    EXPECT_TRUE(process.error().device);
    EXPECT_EQ(process.error().error, c.error);
    EXPECT_EQ(process.error().message.rfind("cannot open " + c.device + " for reading and writing: ", 0), 0u)
        << process.error().message;
  }
  EXPECT_FALSE(fs::exists(marker));

  // A device it can open lets it start.
  auto process = DaemonProcess::start({"/usr/bin/touch", marker}, "", {std::nullopt, "/dev/null"});
  ASSERT_TRUE(process) << process.error().message;
  outputUntilExit(*process);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(DaemonProcessTest, MissingProgramIsNamedWithTheReason) {
  auto process = DaemonProcess::start({dir_ + "/no/such/openvpn"}, "", {});
  ASSERT_FALSE(process);
  EXPECT_FALSE(process.error().device);
  EXPECT_EQ(process.error().message,
            "cannot run the tunnel daemon " + dir_ + "/no/such/openvpn: No such file or directory");
}

}  // namespace
}  // namespace openvpn::engine::daemon
