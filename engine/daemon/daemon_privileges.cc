/*
 * Reads the calling thread's permitted capabilities with capget and its bounding set with prctl,
 * keeps only capabilities in both, and records the effective uid and executable path.
 * daemonPrivileges turns that into a plan: refuse without CAP_NET_ADMIN, start as root and switch
 * accounts when a root host holds both account-changing capabilities, otherwise start with
 * CAP_NET_ADMIN alone. deviceAccessFailure extends an open error with the device node's mode and
 * owner.
 */
#include "daemon/daemon_privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "daemon/system_error.h"

namespace openvpn::engine::daemon {
namespace {

constexpr CapabilitySet kNetAdmin = capabilityBit(CAP_NET_ADMIN);
constexpr CapabilitySet kAccountChange = capabilityBit(CAP_SETUID) | capabilityBit(CAP_SETGID);

std::string userName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  // A failed lookup, a missing entry or an entry too big for the 16 KiB buffer all fall back to
  // the number, e.g. uid 1000 gives "1000".
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return entry.pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return entry.gr_name;
  return std::to_string(gid);
}

std::string lacksNetAdmin(const HostPrivileges& host) {
  const std::string program = host.program.empty() ? "<the host's program>" : host.program;
  return "the host (uid " + std::to_string(host.uid) +
         ") lacks CAP_NET_ADMIN, which the tunnel daemon needs to set up its tun device, addresses and "
         "routes: run the host as root, give its program the capability with \"setcap cap_net_admin+ep " +
         program + "\", or start it from systemd with AmbientCapabilities=CAP_NET_ADMIN";
}

}  // namespace

tl::expected<HostPrivileges, std::string> hostPrivileges() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return tl::unexpected(systemError("cannot read the host's capabilities", errno));
  }
  // Version 3 splits the 64 bits into two 32-bit words; data[1] carries capabilities 32 and up.
  CapabilitySet permitted = data[0].permitted | (CapabilitySet{data[1].permitted} << 32);
  // A capability outside the bounding set cannot be made inheritable, nor
  // be given by exec to a root daemon.
  CapabilitySet bounding = 0;
  for (int number = 0; number < 64; ++number) {
    int held = ::prctl(PR_CAPBSET_READ, number, 0, 0, 0);
    if (held < 0) break;  // past the last capability the kernel knows
    if (held == 1) bounding |= capabilityBit(number);
  }
  // A capability that is permitted but dropped from the bounding set does not count as held.
  HostPrivileges host{::geteuid(), permitted & bounding, {}};
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path));
  // readlink adds no terminator, so the length bounds the copy; on failure program stays empty.
  if (length > 0) host.program.assign(path, static_cast<size_t>(length));
  return host;
}

tl::expected<DaemonPrivileges, std::string> daemonPrivileges(const HostPrivileges& host) {
  // Checked first, so even a root host is refused without CAP_NET_ADMIN.
  if ((host.capabilities & kNetAdmin) == 0) return tl::unexpected(lacksNetAdmin(host));
  if (host.uid == 0 && (host.capabilities & kAccountChange) == kAccountChange) {
    return DaemonPrivileges{true, std::nullopt};
  }
  return DaemonPrivileges{false, kNetAdmin};
}

std::string deviceAccessFailure(const std::string& device, int error, uid_t uid) {
  std::string text = systemError("the tunnel daemon's account (uid " + std::to_string(uid) +
                                     ") cannot open " + device + " for reading and writing",
                                 error);
  struct stat node {};
  // When the node cannot be stat'ed, only the open error is reported.
  if (::stat(device.c_str(), &node) != 0) return text;
  char mode[8];
  // Keeps only permission and special bits, e.g. a character device with st_mode 020666 prints
  // "0666".
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(node.st_mode & 07777));
  return text + "; the node has mode " + mode + " and belongs to " + userName(node.st_uid) + ":" +
         groupName(node.st_gid) +
         ". Give the host's account read and write access to it (Debian's default mode is 0666), or run "
         "the host as root";
}

}  // namespace openvpn::engine::daemon
