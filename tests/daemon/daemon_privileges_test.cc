/*
 * Checks the privileges the tunnel daemon is given. `daemonPrivileges` turns a host's uid,
 * capability set and program path into either a decision or a refusal. The decision says whether
 * the daemon switches account and, if not, which capabilities it keeps; the refusal tells the host
 * what to grant. `hostPrivileges` is compared with what the kernel reports for this process.
 * `deviceAccessFailure` is checked for the mode and owner it names for a tunnel device node.
 */
#include "daemon/daemon_privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace openvpn::engine::daemon {
namespace {

namespace fs = std::filesystem;

constexpr CapabilitySet kNetAdmin = capabilityBit(CAP_NET_ADMIN);
constexpr CapabilitySet kSetUid = capabilityBit(CAP_SETUID);
constexpr CapabilitySet kSetGid = capabilityBit(CAP_SETGID);
// Root's usual set, as far as capability 40.
constexpr CapabilitySet kAll = capabilityBit(41) - 1;

// Only uid 0 holding CAP_NET_ADMIN, CAP_SETUID and CAP_SETGID switches account, and then no
// capability set is given (nullopt). Every other host keeps its account, and its daemon holds
// CAP_NET_ADMIN alone.
TEST(DaemonPrivileges, FollowTheHostsAccountAndCapabilities) {
  struct Case {
    const char* host;
    uid_t uid;
    CapabilitySet capabilities;
    bool switchesAccount;
    std::optional<CapabilitySet> daemonCapabilities;
  };
  const std::vector<Case> cases = {
      {"root", 0, kAll, true, std::nullopt},
      {"root with exactly what the switch needs", 0, kNetAdmin | kSetUid | kSetGid, true, std::nullopt},
      {"root behind a bounding set of CAP_NET_ADMIN", 0, kNetAdmin, false, kNetAdmin},
      {"root without CAP_SETGID", 0, kAll & ~kSetGid, false, kNetAdmin},
      {"an account with CAP_NET_ADMIN", 1000, kNetAdmin, false, kNetAdmin},
      // Only a root daemon can switch accounts: the daemon fails at it from
      // any other, whatever it holds.
      {"an account with the switch's capabilities too", 1000, kNetAdmin | kSetUid | kSetGid, false,
       kNetAdmin},
      {"an account with every capability", 1000, kAll, false, kNetAdmin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The program path is the one the refusal's setcap advice would quote.
    auto privileges = daemonPrivileges({c.uid, c.capabilities, "/usr/bin/host"});
    ASSERT_TRUE(privileges) << privileges.error();
    EXPECT_EQ(privileges->switchesAccount, c.switchesAccount);
    EXPECT_EQ(privileges->capabilities, c.daemonCapabilities);
  }
}

TEST(DaemonPrivileges, HostWithoutNetAdminIsToldWhatToGrant) {
  // Three hosts lacking CAP_NET_ADMIN, including root holding every other capability; each one
  // must be refused.
  for (const HostPrivileges& host :
       {HostPrivileges{1000, 0, "/usr/bin/host"}, HostPrivileges{1000, kSetUid | kSetGid, "/usr/bin/host"},
        HostPrivileges{0, kAll & ~kNetAdmin, "/usr/bin/host"}}) {
    SCOPED_TRACE(host.uid);
    auto privileges = daemonPrivileges(host);
    ASSERT_FALSE(privileges);
    const std::string& reason = privileges.error();
    // The refusal names the host's uid, so `(uid 0)` and `(uid 1000)` are told apart.
    EXPECT_NE(reason.find("(uid " + std::to_string(host.uid) + ") lacks CAP_NET_ADMIN"), std::string::npos)
        << reason;
    // Each of the three ways to grant the capability must appear, and the setcap advice quotes the
    // host's own program path.
    for (const char* advice : {"run the host as root", "\"setcap cap_net_admin+ep /usr/bin/host\"",
                               "AmbientCapabilities=CAP_NET_ADMIN"}) {
      EXPECT_NE(reason.find(advice), std::string::npos) << advice << " in " << reason;
    }
  }
}

TEST(DaemonPrivileges, TheHostsOwnAreThisThreadsWithinItsBoundingSet) {
  auto host = hostPrivileges();
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->uid, ::geteuid());
  // The program is this test binary, read through the /proc/self/exe link.
  EXPECT_EQ(host->program, fs::read_symlink("/proc/self/exe").string());
  // As the kernel shows them: the permitted set within the bounding set.
  std::ifstream status("/proc/self/status");
  // Reads the hex value after each seven-character label; stoull skips the tab before the digits.
  CapabilitySet permitted = 0, bounding = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapPrm:", 0) == 0) permitted = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("CapBnd:", 0) == 0) bounding = std::stoull(line.substr(7), nullptr, 16);
  }
  // A permitted capability outside the bounding set must not count as held.
  EXPECT_EQ(host->capabilities, permitted & bounding);
}

TEST(DaemonPrivileges, DeviceFailureNamesTheNodesModeAndOwner) {
  // A regular file with mode 0600, owned by the effective user and group, so the mode and owner
  // the message names are known in advance.
  std::string pattern = (fs::temp_directory_path() / "quorvel-device-test-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const std::string node = pattern + "/tun";
  { std::ofstream(node) << ""; }
  ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
  ASSERT_EQ(::chown(node.c_str(), ::geteuid(), ::getegid()), 0);

  // errno and uid are passed in, so the message names uid 4711 and the text for EACCES whatever
  // the process itself is.
  std::string reason = deviceAccessFailure(node, EACCES, 4711);
  EXPECT_EQ(reason.rfind("the tunnel daemon's account (uid 4711) cannot open " + node +
                             " for reading and writing: Permission denied; the node has mode 0600",
                         0),
            0u)
      << reason;
  // The owner is written as user and group names joined by a colon.
  const std::string owner =
      std::string(::getpwuid(::geteuid())->pw_name) + ":" + ::getgrgid(::getegid())->gr_name;
  EXPECT_NE(reason.find("and belongs to " + owner + "."), std::string::npos) << reason;
  // The message also gives the device's usual mode on Debian for comparison.
  EXPECT_NE(reason.find("Debian's default mode is 0666"), std::string::npos) << reason;

  // A node that is not there has no mode to name.
  EXPECT_EQ(deviceAccessFailure(pattern + "/none", ENOENT, 0),
            "the tunnel daemon's account (uid 0) cannot open " + pattern +
                "/none for reading and writing: No such file or directory");
  // Removes the directory together with the node made in it.
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace openvpn::engine::daemon
