// The daemon's child process as real programs see it: what they start with,
// what they can and cannot open, and what stops them from starting.
#include "daemon/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cannot_run_here.h"
#include "daemon/file_system_ruleset.h"
#include "forking_host.h"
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

// What `args` writes, started held to `confinement` and `ruleset`.
std::string outputOf(const std::vector<std::string>& args, const Confinement& confinement = {},
                     const FileSystemRuleset& ruleset = {}) {
  auto process = DaemonProcess::start(args, "", confinement, ruleset);
  if (!process) return "not started: " + process.error().message;
  return outputUntilExit(*process);
}

// The program's own status lines of `fields` ("CapPrm", "NoNewPrivs", ...),
// read by grep from its own /proc entry.
std::string statusOfStartedProgram(const Confinement& confinement, const std::string& fields) {
  return outputOf({"/bin/grep", "-E", "^(" + fields + "):", "/proc/self/status"}, confinement);
}

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvel-process-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The ruleset of the daemon's launch plan for this host.
  FileSystemRuleset daemonsRuleset() {
    auto host = hostPrivileges();
    EXPECT_TRUE(host);
    auto plan = launchPlan(*host, {}, DaemonAccount{"nobody", "nogroup"});
    EXPECT_TRUE(plan);
    auto ruleset = FileSystemRuleset::allowingOnly(plan->fileSystem);
    EXPECT_TRUE(ruleset) << ruleset.error();
    return ruleset ? std::move(*ruleset) : FileSystemRuleset();
  }

  std::string dir_;
};

TEST_F(DaemonProcessTest, EveryProgramStartsWithNoNewPrivilegesAndNoCoreDump) {
  EXPECT_EQ(statusOfStartedProgram({}, "NoNewPrivs"), "NoNewPrivs:\t1\n");
  // Soft and hard: the program cannot raise it.
  EXPECT_EQ(
      outputOf({"/bin/sh", "-c", "ulimit -Sc; ulimit -Hc; ulimit -Hc unlimited 2>/dev/null && echo raised"}),
      "0\n0\n");
}

TEST_F(DaemonProcessTest, ProgramLimitedToCapabilitiesHoldsThemAloneInEverySet) {
  // Only a thread that holds CAP_NET_ADMIN can hand it on.
  if (!canHandOn(kNetAdmin)) QUORVEL_CANNOT_RUN_HERE("needs CAP_NET_ADMIN");
  EXPECT_EQ(statusOfStartedProgram({kNetAdmin, true, false, ""}, "CapInh|CapPrm|CapEff|CapAmb|NoNewPrivs"),
            "CapInh:\t0000000000001000\n"
            "CapPrm:\t0000000000001000\n"
            "CapEff:\t0000000000001000\n"
            "CapAmb:\t0000000000001000\n"
            "NoNewPrivs:\t1\n");
}

// As a root host that can switch accounts starts the daemon.
TEST_F(DaemonProcessTest, RootsDaemonHoldsTheSwitchsCapabilitiesWithinABoundingSetOfThem) {
  // Only a thread that holds CAP_NET_ADMIN can hand it on.
  if (!canHandOn(kNetAdmin)) QUORVEL_CANNOT_RUN_HERE("needs CAP_NET_ADMIN");
  constexpr CapabilitySet kSwitch = 0x11c0;  // CAP_NET_ADMIN, CAP_SETUID, CAP_SETGID, CAP_SETPCAP
  if (::geteuid() != 0 || !canHandOn(kSwitch)) QUORVEL_CANNOT_RUN_HERE("plays a host that is root");
  EXPECT_EQ(statusOfStartedProgram({kSwitch, false, true, ""}, "CapPrm|CapEff|CapAmb|CapBnd"),
            "CapPrm:\t00000000000011c0\n"
            "CapEff:\t00000000000011c0\n"
            "CapBnd:\t00000000000011c0\n"
            "CapAmb:\t0000000000000000\n");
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

  std::string output = outputOf({"/bin/sh", "-c",
                                 "grep -E '^Sig(Blk|Ign):' /proc/self/status; test -e /proc/self/fd/" +
                                     std::to_string(leaked[1]) + " && echo leaked || echo closed"});
  ::sigaction(SIGHUP, &previousHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::close(leaked[0]);
  ::close(leaked[1]);
  EXPECT_EQ(output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nclosed\n");
}

// Under the daemon's ruleset, whatever its account: it reads the system,
// writes only its devices, and sees nothing of /home and /root. Opening for
// appending writes nothing, should the confinement fail.
TEST_F(DaemonProcessTest, TheDaemonsRulesetLetsItReadTheSystemAndWriteOnlyItsDevices) {
  // Only a thread that holds CAP_NET_ADMIN can hand it on.
  if (!canHandOn(kNetAdmin)) QUORVEL_CANNOT_RUN_HERE("needs CAP_NET_ADMIN");
  FileSystemRuleset ruleset = daemonsRuleset();
  if (ruleset.fd() < 0) QUORVEL_CANNOT_RUN_HERE(ruleset.unavailable());
  const std::string probe =
      "try() { if (eval \"$2\") 2>/dev/null; then echo \"$1 yes\"; else echo \"$1 no\"; fi; }; "
      "try read-etc 'cat /etc/passwd >/dev/null'; "
      "try read-proc 'cat /proc/self/status >/dev/null'; "
      "try write-null 'echo x >/dev/null'; "
      "try write-etc 'exec 3>>/etc/passwd'; "
      "try write-tmp 'exec 3>>" +
      dir_ +
      "/made'; "
      "try list-root 'ls /root >/dev/null'; "
      "try list-home 'ls /home >/dev/null'";
  EXPECT_EQ(
      outputOf({"/bin/sh", "-c", probe}, {kNetAdmin, true, false, ""}, ruleset),
      "read-etc yes\nread-proc yes\nwrite-null yes\nwrite-etc no\nwrite-tmp no\nlist-root no\nlist-home no\n");
  EXPECT_FALSE(fs::exists(dir_ + "/made"));
  // The same program unconfined, for contrast.
  EXPECT_EQ(
      outputOf({"/bin/sh", "-c", "exec 3>>" + dir_ + "/made && echo made"}, {kNetAdmin, true, false, ""}),
      "made\n");
}

// Tried with what the program starts with: without CAP_DAC_OVERRIDE even
// root cannot open a node its mode keeps it from, and then nothing starts.
TEST_F(DaemonProcessTest, DeviceTheProgramCouldNotOpenStopsItBeforeItRuns) {
  // Only a thread that holds CAP_NET_ADMIN can hand it on.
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
    auto process =
        DaemonProcess::start({"/usr/bin/touch", marker}, "", {kNetAdmin, true, false, c.device}, {});
    ASSERT_FALSE(process);
    EXPECT_TRUE(process.error().device);
    EXPECT_EQ(process.error().error, c.error);
    EXPECT_EQ(process.error().message.rfind("cannot open " + c.device + " for reading and writing: ", 0), 0u)
        << process.error().message;
  }
  EXPECT_FALSE(fs::exists(marker));

  // A device it can open lets it start.
  auto process =
      DaemonProcess::start({"/usr/bin/touch", marker}, "", {kNetAdmin, true, false, "/dev/null"}, {});
  ASSERT_TRUE(process) << process.error().message;
  outputUntilExit(*process);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(DaemonProcessTest, MissingProgramIsNamedWithTheReason) {
  auto process = DaemonProcess::start({dir_ + "/no/such/openvpn"}, "", {}, {});
  ASSERT_FALSE(process);
  EXPECT_FALSE(process.error().device);
  EXPECT_EQ(process.error().message,
            "cannot run the tunnel daemon " + dir_ + "/no/such/openvpn: No such file or directory");
}

// ThreadSanitizer makes vfork a fork, and the start then waits for the end of
// its start-up pipe (see daemon_process.cc): this holds without it.
#if !defined(__SANITIZE_THREAD__)
// Children that another thread forks while a start is under way hold
// copies of its descriptors for as long as they live; the start must not
// wait for them, nor take their descriptors for the program's.
TEST_F(DaemonProcessTest, StartsReturnWhileChildrenTheHostForkedMeanwhileLive) {
  const std::string missing = dir_ + "/no/such/openvpn";
  quorvel::testing::ForkingHost host;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A program that starts, and one that fails at exec: both answers come
    // while the children live, which is until release().
    auto started = std::async(std::launch::async, [&] {
      auto ran = DaemonProcess::start({"/bin/true"}, "", {}, {});
      auto failed = DaemonProcess::start({missing}, "", {}, {});
      // Reaped, not read to its end, which the children keep away.
      while (ran && !ran->tryReap()) std::this_thread::sleep_for(1ms);
      return std::make_pair(ran.has_value(), failed ? std::string("started") : failed.error().message);
    });
    if (started.wait_for(60s) != std::future_status::ready) {
      host.release();
      FAIL() << "the start waited for the host's other children";
    }
    auto [ran, failure] = started.get();
    EXPECT_TRUE(ran);
    EXPECT_EQ(failure, "cannot run the tunnel daemon " + missing + ": No such file or directory");
  }
  EXPECT_GT(host.living(), 0u) << "the host forked no child that outlived the starts";
}
#endif

}  // namespace
}  // namespace openvpn::engine::daemon
