// The daemon's launch plan, its advice to hosts that cannot have a tunnel and
// its file-system rules as the kernel gets them: decisions on values alone.
#include "daemon/launch_plan.h"

#include <linux/capability.h>
#include <linux/landlock.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/file_system_ruleset.h"
#include "daemon/start_advice.h"

namespace openvpn::engine::daemon {
namespace {

namespace fs = std::filesystem;

constexpr CapabilitySet kNetAdmin = capabilityBit(CAP_NET_ADMIN);
constexpr CapabilitySet kSetUid = capabilityBit(CAP_SETUID);
constexpr CapabilitySet kSetGid = capabilityBit(CAP_SETGID);
constexpr CapabilitySet kSetPcap = capabilityBit(CAP_SETPCAP);
// Root's usual set, as far as capability 40.
constexpr CapabilitySet kAll = capabilityBit(41) - 1;

const DaemonAccount kAccount{"quorvel-vpn", "quorvel-vpn"};

TEST(LaunchPlan, TheDaemonHoldsWhatItUsesAndSwitchesAccountOnlyFromRoot) {
  struct Case {
    const char* host;
    uid_t uid;
    CapabilitySet capabilities;
    bool switchesAccount;
    CapabilitySet daemonCapabilities;
    bool narrowBounding;
  };
  const std::vector<Case> cases = {
      // CapEff 00000000000011c0: what the daemon needs up to its switch.
      {"root", 0, kAll, true, 0x11c0, true},
      {"root without CAP_SETPCAP", 0, kNetAdmin | kSetUid | kSetGid, true, kNetAdmin | kSetUid | kSetGid,
       false},
      {"root behind a bounding set of CAP_NET_ADMIN", 0, kNetAdmin, false, kNetAdmin, false},
      {"root without CAP_SETGID", 0, kAll & ~kSetGid, false, kNetAdmin, true},
      {"an account with CAP_NET_ADMIN", 1000, kNetAdmin, false, kNetAdmin, false},
      // Only a root daemon can switch accounts: the daemon fails at it from
      // any other, whatever it holds.
      {"an account with the switch's capabilities too", 1000, kNetAdmin | kSetUid | kSetGid, false, kNetAdmin,
       false},
      {"an account with every capability", 1000, kAll, false, kNetAdmin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto plan = launchPlan({c.uid, c.capabilities, "/usr/bin/host", false}, {}, kAccount);
    ASSERT_TRUE(plan) << plan.error().reason;
    ASSERT_EQ(plan->account.has_value(), c.switchesAccount);
    if (c.switchesAccount) {
      EXPECT_EQ(plan->account->user, kAccount.user);
    }
    EXPECT_EQ(plan->confinement.capabilities, c.daemonCapabilities);
    EXPECT_EQ(plan->confinement.ambient, c.uid != 0)
        << "root's exec gives them; an account's needs them ambient";
    EXPECT_EQ(plan->confinement.narrowBounding, c.narrowBounding);
    EXPECT_EQ(plan->confinement.device, "/dev/net/tun");
    EXPECT_FALSE(plan->fileSystem.empty()) << "every daemon's file system is confined";
  }
}

TEST(LaunchPlan, AnAccountThatIsNotThereStopsOnlyARootDaemon) {
  const tl::expected<DaemonAccount, std::string> missing =
      tl::unexpected(std::string("no account \"quorvel-vpn\" for the tunnel daemon to run as"));
  auto root = launchPlan({0, kAll, "/usr/bin/host", false}, {}, missing);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().event, EventType::CLIENT_SETUP);
  EXPECT_EQ(root.error().reason, missing.error());
  // A daemon that keeps the host's account needs none.
  EXPECT_TRUE(launchPlan({1000, kNetAdmin, "/usr/bin/host", false}, {}, missing));
}

TEST(LaunchPlan, AHostWithoutNetAdminStartsNoDaemon) {
  for (const HostPrivileges& host :
       {HostPrivileges{1000, 0, "/usr/bin/host", false}, HostPrivileges{0, kAll & ~kNetAdmin, "", false}}) {
    auto plan = launchPlan(host, {}, kAccount);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().event, EventType::TUN_SETUP_FAILED);
    EXPECT_EQ(plan.error().reason, lacksNetAdmin(host));
  }
}

// What the daemon may touch, whatever the account: it writes only its
// devices, sees nothing of /home and /root, and executes its own program
// wherever the installation keeps it.
TEST(LaunchPlan, TheDaemonWritesOnlyItsDevicesAndSeesNoHome) {
  DaemonSettings settings;
  settings.binary = "/opt/vpn/sbin/openvpn";
  auto plan = launchPlan({0, kAll, "/usr/bin/host", false}, settings, kAccount);
  ASSERT_TRUE(plan);
  std::vector<std::string> writable;
  for (const PathRule& rule : plan->fileSystem) {
    SCOPED_TRACE(rule.path);
    if (rule.access & kWriteAccess) writable.push_back(rule.path);
    for (const char* home : {"/home", "/root"}) {
      EXPECT_NE(rule.path.rfind(home, 0), 0u);
      EXPECT_NE(std::string(home).rfind(rule.path == "/" ? "/" : rule.path + "/", 0), 0u) << "above " << home;
    }
  }
  EXPECT_EQ(writable, (std::vector<std::string>{"/dev/net/tun", "/dev/null"}));
  auto program = std::find_if(plan->fileSystem.begin(), plan->fileSystem.end(),
                              [](const PathRule& rule) { return rule.path == "/opt/vpn/sbin/openvpn"; });
  ASSERT_NE(program, plan->fileSystem.end());
  EXPECT_EQ(program->access, kReadAccess | kExecuteAccess);
}

TEST(StartAdvice, InterpretersAndTheLoaderRunOtherPrograms) {
  struct Case {
    const char* program;
    bool runsOthers;
  };
  for (const Case& c :
       {Case{"/usr/bin/python3.11", true}, Case{"/usr/bin/python3", true}, Case{"/usr/bin/perl5.36.0", true},
        Case{"/usr/bin/node", true}, Case{"/usr/lib/jvm/java-17-openjdk-amd64/bin/java", true},
        Case{"/usr/bin/bash", true}, Case{"/usr/bin/guile-3.0", true},
        Case{"/lib64/ld-linux-x86-64.so.2", true},
        Case{"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", true}, Case{"/usr/bin/myhost", false},
        Case{"/usr/bin/python-vpn-host", false}, Case{"/opt/shell/bin/vpnhost", false},
        Case{"/usr/bin/sha256sum", false}, Case{"", false}}) {
    EXPECT_EQ(runsOtherPrograms(c.program), c.runsOthers) << c.program;
  }
}

TEST(StartAdvice, AHostWithoutNetAdminIsToldWhatFitsIt) {
  struct Case {
    const char* host;
    HostPrivileges privileges;
    std::vector<std::string> told;
    std::vector<std::string> notTold;
  };
  const std::vector<Case> cases = {
      {"an account's own program",
       {1000, 0, "/usr/bin/myhost", false},
       {"the host (uid 1000) lacks CAP_NET_ADMIN", "run the host as root",
        "\"setcap cap_net_admin+ep /usr/bin/myhost\"", "AmbientCapabilities=CAP_NET_ADMIN"},
       {}},
      {"an account's program whose path is not known",
       {1000, 0, "", false},
       {"\"setcap cap_net_admin+ep <the host's program>\""},
       {}},
      {"an interpreter",
       {1000, 0, "/usr/bin/python3.11", false},
       {"AmbientCapabilities=CAP_NET_ADMIN", "run it as root", "/usr/bin/python3.11 is an interpreter",
        "every program it runs, of every account"},
       {"setcap"}},
      {"the dynamic loader",
       {1000, 0, "/usr/lib64/ld-linux-x86-64.so.2", false},
       {"AmbientCapabilities=CAP_NET_ADMIN", "is the dynamic loader"},
       {"setcap"}},
      {"root behind a systemd unit's bounding set",
       {0, kAll & ~kNetAdmin, "/usr/bin/myhost", false},
       {"runs as root but lacks CAP_NET_ADMIN", "CapabilityBoundingSet=CAP_NET_ADMIN CAP_SETUID CAP_SETGID"},
       {"run the host as root", "setcap", "--cap-add"}},
      {"root in a container",
       {0, kAll & ~kNetAdmin, "/usr/bin/myhost", true},
       {"runs as root but lacks CAP_NET_ADMIN", "--cap-add NET_ADMIN"},
       {"run the host as root", "setcap", "CapabilityBoundingSet="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string advice = lacksNetAdmin(c.privileges);
    for (const std::string& text : c.told)
      EXPECT_NE(advice.find(text), std::string::npos) << text << " in " << advice;
    for (const std::string& text : c.notTold)
      EXPECT_EQ(advice.find(text), std::string::npos) << text << " in " << advice;
  }
}

TEST(StartAdvice, ADeviceTheDaemonCannotOpenIsExplainedWithItsRemedy) {
  const DeviceNode privateNode{0600, "root", "root"};
  struct Case {
    const char* what;
    DeviceFailure failure;
    std::string text;
  };
  const std::string prefix =
      "the tunnel daemon's account (uid 4711) cannot open /dev/net/tun for reading and writing: ";
  const std::vector<Case> cases = {
      {"a node its account may not open",
       {"/dev/net/tun", EACCES, 4711, privateNode, false},
       prefix +
           "Permission denied; the node has mode 0600 and belongs to root:root. Give the host's account read and "
           "write access to it (Debian's default mode is 0666), or run the host as root"},
      {"root held to CAP_NET_ADMIN facing a read-only node",
       {"/dev/net/tun", EACCES, 0, DeviceNode{0400, "root", "root"}, false},
       "the tunnel daemon's account (uid 0) cannot open /dev/net/tun for reading and writing: Permission denied; "
       "the node has mode 0400 and belongs to root:root. Give the host's account read and write access to it "
       "(Debian's default mode is 0666)"},
      {"a container's device list",
       {"/dev/net/tun", EPERM, 4711, DeviceNode{0666, "root", "root"}, true},
       prefix +
           "Operation not permitted; the node has mode 0666 and belongs to root:root. Give the host's account "
           "read and write access to it (Debian's default mode is 0666), or run the host as root; a container "
           "must also be given the device (--device /dev/net/tun)"},
      {"no node",
       {"/dev/net/tun", ENOENT, 4711, std::nullopt, false},
       prefix +
           "No such file or directory. The kernel's tun driver provides it: load the tun module (modprobe tun)"},
      {"no node in a container",
       {"/dev/net/tun", ENOENT, 4711, std::nullopt, true},
       prefix +
           "No such file or directory. The kernel's tun driver provides it: load the tun module (modprobe tun) on "
           "the machine and pass the device into the container (--device /dev/net/tun)"},
      {"a node without its driver",
       {"/dev/net/tun", ENODEV, 4711, privateNode, false},
       prefix + "No such device. The kernel's tun driver provides it: load the tun module (modprobe tun)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(deviceUnavailable(c.failure), c.text);
  }
}

TEST(StartAdvice, TheDevicesNodeIsReadWithItsModeAndOwner) {
  auto null = deviceNode("/dev/null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->mode, 0666u);
  EXPECT_EQ(null->owner, "root");
  EXPECT_FALSE(deviceNode("/dev/no-such-node"));
}

// The kernel's access bits: each ABI handles what it knows, a file gets
// file rights alone, and device control exists from ABI 5 on.
TEST(FileSystemRuleset, AccessesBecomeTheKernelsBitsAtEachAbi) {
  constexpr uint64_t kRefer = LANDLOCK_ACCESS_FS_REFER, kTruncate = 1ULL << 14, kIoctlDev = 1ULL << 15;
  constexpr uint64_t kAbi1 = (1ULL << 13) - 1;
  EXPECT_EQ(handledAccess(0), 0u);
  EXPECT_EQ(handledAccess(1), kAbi1);
  EXPECT_EQ(handledAccess(2), kAbi1 | kRefer);
  EXPECT_EQ(handledAccess(4), kAbi1 | kRefer | kTruncate);
  EXPECT_EQ(handledAccess(7), kAbi1 | kRefer | kTruncate | kIoctlDev);

  constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE, kReadDir = LANDLOCK_ACCESS_FS_READ_DIR,
                     kExecute = LANDLOCK_ACCESS_FS_EXECUTE, kWrite = LANDLOCK_ACCESS_FS_WRITE_FILE;
  struct Case {
    FileAccess access;
    bool directory;
    int abi;
    uint64_t bits;
  };
  for (const Case& c :
       {Case{kReadAccess | kExecuteAccess, true, 7, kRead | kReadDir | kExecute},
        Case{kReadAccess | kExecuteAccess, false, 7, kRead | kExecute},
        Case{kReadAccess | kWriteAccess | kDeviceControl, false, 7, kRead | kWrite | kIoctlDev},
        Case{kReadAccess | kWriteAccess | kDeviceControl, false, 4, kRead | kWrite},
        Case{kReadAccess, true, 0, 0}}) {
    EXPECT_EQ(allowedAccess(c.access, c.directory, c.abi), c.bits) << c.access << " at ABI " << c.abi;
  }
}

}  // namespace
}  // namespace openvpn::engine::daemon
