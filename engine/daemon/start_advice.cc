/*
 * Builds the advice for a host lacking CAP_NET_ADMIN and for a daemon that cannot open its tun
 * device, choosing the remedy by uid, container, program kind and errno. Programs are classified
 * by file name alone, with a trailing version stripped, so that a capability is never proposed for
 * an interpreter or the loader. deviceNode() reads the node's permission bits and owner names, and
 * deviceUnavailable() uses them in its mode and owner sentence.
 */
#include "daemon/start_advice.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "daemon/system_error.h"

namespace openvpn::engine::daemon {
namespace {

constexpr const char* kWhyNetAdmin =
    "CAP_NET_ADMIN, which the tunnel daemon needs to set up its tun device, addresses and routes";

// Programs that run code they are given, by the name of their file without
// a version (python3.11 is python).
constexpr std::string_view kInterpreters[] = {
    "awk",    "bash", "beam.smp", "bun",  "busybox", "dash",   "deno",  "dotnet", "erl",
    "expect", "fish", "gawk",     "gjs",  "guile",   "java",   "julia", "ksh",    "lua",
    "luajit", "mawk", "mksh",     "mono", "node",    "nodejs", "perl",  "php",    "pypy",
    "python", "R",    "Rscript",  "ruby", "sh",      "tclsh",  "wish",  "zsh"};

std::string_view fileName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isDynamicLoader(std::string_view name) {
  // Matches "ld.so", or names like "ld-linux-x86-64.so.2" that start with "ld-" and contain ".so".
  return name == "ld.so" || (name.rfind("ld-", 0) == 0 && name.find(".so") != std::string_view::npos);
}

// "python3.11" -> "python", "guile-3.0" -> "guile".
std::string_view withoutVersion(std::string_view name) {
  // "python3.11" ends at 'n' and gives "python"; "guile-3.0" gives "guile-", then loses the dash;
  // a name made only of digits and dots is returned unchanged.
  size_t end = name.find_last_not_of("0123456789.");
  if (end == std::string_view::npos) return name;
  name = name.substr(0, end + 1);
  if (name.back() == '-') name.remove_suffix(1);
  return name;
}

std::string nameOf(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  // The buffer size is fixed; any failure, including a missing entry, falls back to the number as
  // text.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return entry.pw_name;
  return std::to_string(uid);
}

std::string groupNameOf(gid_t gid) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return entry.gr_name;
  return std::to_string(gid);
}

}  // namespace

bool runsOtherPrograms(const std::string& program) {
  std::string_view name = fileName(program);
  // The loader is checked on the full name, before any version is stripped.
  if (isDynamicLoader(name)) return true;
  std::string_view bare = withoutVersion(name);
  for (std::string_view interpreter : kInterpreters) {
    if (bare == interpreter) return true;
  }
  return false;
}

std::string lacksNetAdmin(const HostPrivileges& host) {
  // Root lacking the capability can only be limited by its bounding set, so running as root is not
  // offered.
  if (host.uid == 0) {
    std::string text = std::string("the host runs as root but lacks ") + kWhyNetAdmin +
                       ": its bounding set leaves the capability out. ";
    if (host.inContainer) {
      return text + "Start its container with the capability (--cap-add NET_ADMIN)";
    }
    return text +
           "Add it to the bounding set of the host's systemd unit (CapabilityBoundingSet=CAP_NET_ADMIN "
           "CAP_SETUID CAP_SETGID CAP_SETPCAP, the last three so that the daemon can give up root), or to "
           "whatever narrows the host's bounding set";
  }
  std::string text = "the host (uid " + std::to_string(host.uid) + ") lacks " + kWhyNetAdmin + ": ";
  // setcap is not suggested for an interpreter or the loader, whose capability would reach every
  // program it runs.
  if (!host.program.empty() && runsOtherPrograms(host.program)) {
    const char* kind = isDynamicLoader(fileName(host.program)) ? "the dynamic loader" : "an interpreter";
    return text +
           "start it from systemd with AmbientCapabilities=CAP_NET_ADMIN, or run it as root. Its program " +
           host.program + " is " + kind +
           ": a capability on its file would go to every program it runs, of every account";
  }
  // A placeholder keeps the setcap command readable when the program path is unknown.
  const std::string program = host.program.empty() ? "<the host's program>" : host.program;
  return text + "run the host as root, give its program the capability with \"setcap cap_net_admin+ep " +
         program + "\", or start it from systemd with AmbientCapabilities=CAP_NET_ADMIN";
}

std::string deviceUnavailable(const DeviceFailure& failure) {
  std::string text = systemError("the tunnel daemon's account (uid " + std::to_string(failure.uid) +
                                     ") cannot open " + failure.device + " for reading and writing",
                                 failure.error);
  const std::string passItIn =
      failure.inContainer
          ? " on the machine and pass the device into the container (--device " + failure.device + ")"
          : "";
  // A missing device calls for the tun driver, so node details are not added.
  if (failure.error == ENOENT || failure.error == ENODEV || failure.error == ENXIO) {
    return text + ". The kernel's tun driver provides it: load the tun module (modprobe tun)" + passItIn;
  }
  if (!failure.node) return text;
  char mode[8];
  // Only the permission bits are printed, as four octal digits, such as 0600; the 8-byte buffer
  // holds them and the terminator.
  std::snprintf(mode, sizeof(mode), "%04o", failure.node->mode & 07777);
  text += std::string("; the node has mode ") + mode + " and belongs to " + failure.node->owner + ":" +
          failure.node->group +
          ". Give the host's account read and write access to it (Debian's default mode is 0666)";
  // An account that is already root is not told to run as root.
  if (failure.uid != 0) text += ", or run the host as root";
  // A container's device list refuses the node whatever its mode says.
  if (failure.error == EPERM && failure.inContainer) {
    text += "; a container must also be given the device (--device " + failure.device + ")";
  }
  return text;
}

std::optional<DeviceNode> deviceNode(const std::string& path) {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0) return std::nullopt;
  // The mode keeps permission bits only; owner and group fall back to their numeric ids when no
  // name is found.
  return DeviceNode{static_cast<unsigned>(node.st_mode & 07777), nameOf(node.st_uid),
                    groupNameOf(node.st_gid)};
}

}  // namespace openvpn::engine::daemon
