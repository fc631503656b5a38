// How the openvpn daemon is started, decided from what the host holds and
// what the installation says: its account, its capabilities, its limits and
// what of the file system it may touch. The decision alone; DaemonDriver
// carries it out.
//
// The daemon reads a profile from outside, and a server's packets and TLS
// before the server is authenticated, so from its first instruction it holds
// only what it uses:
//
// - A root host that can change accounts (CAP_SETUID and CAP_SETGID) starts
//   it as root with CAP_NET_ADMIN, CAP_SETUID, CAP_SETGID and CAP_SETPCAP
//   (the last to drop its bounding set when it switches), and narrows its
//   bounding set to them where the host holds CAP_SETPCAP. Once its tunnel is
//   up the daemon switches to the installation's account, keeping
//   CAP_NET_ADMIN alone. Only a root daemon can make that switch.
// - Any other host, root behind a bounding set without those two included,
//   starts it under the host's own account with CAP_NET_ADMIN alone, handed
//   on through the ambient set, since exec drops every capability that is not
//   ambient.
// - A host without CAP_NET_ADMIN starts no daemon and is told what to grant.
//
// Under every account the daemon may read and execute beneath the system's
// directories, never under /home or /root, and write nothing but its tun
// device and /dev/null: what it is made to do cannot change the system, even
// as uid 0. It starts with no_new_privs and can never dump core, whose image
// would hold the client's key.
#ifndef OPENVPN_ENGINE_DAEMON_LAUNCH_PLAN_H_
#define OPENVPN_ENGINE_DAEMON_LAUNCH_PLAN_H_

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "daemon/capability_set.h"
#include "daemon/daemon_account.h"
#include "daemon/host_privileges.h"
#include "openvpn/engine/daemon_settings.h"
#include "openvpn/engine/events.h"

namespace openvpn::engine::daemon {

// Accesses to a file or to what lies beneath a directory, as bits.
using FileAccess = unsigned;
constexpr FileAccess kReadAccess = 1 << 0;     // read files, list directories
constexpr FileAccess kExecuteAccess = 1 << 1;  // execute files
constexpr FileAccess kWriteAccess = 1 << 2;    // open files for writing
constexpr FileAccess kDeviceControl = 1 << 3;  // ioctl on device files

struct PathRule {
  std::string path;
  FileAccess access = 0;
};

// What the child process is held to from before the program's first
// instruction (see DaemonProcess).
struct Confinement {
  // Its permitted, effective and inheritable sets.
  CapabilitySet capabilities = 0;
  // Its ambient set too, without which exec under any account but root's
  // drops them. Not for root, whose exec gives them from the bounding set,
  // and whose daemon could not switch accounts with an ambient set.
  bool ambient = false;
  // Its bounding set is narrowed to `capabilities` too.
  bool narrowBounding = false;
  // A device it must be able to open for reading and writing, with what it
  // starts with; empty: none.
  std::string device;
};

struct LaunchPlan {
  // The account it switches to once its tunnel is up; none: it keeps the
  // host's.
  std::optional<DaemonAccount> account;
  Confinement confinement;
  // The only file-system accesses it has; every other is refused.
  std::vector<PathRule> fileSystem;
};

// A run that starts no daemon: the event the host sees, and why.
struct StartFailure {
  EventType event = EventType::CLIENT_SETUP;
  std::string reason;
};

// The node the daemon opens for its tun device.
inline constexpr const char* kTunDevice = "/dev/net/tun";

// The plan for `host` with the installation's `settings`, where `account`
// is the lookup of settings.user; or why `host` cannot have a tunnel.
tl::expected<LaunchPlan, StartFailure> launchPlan(const HostPrivileges& host, const DaemonSettings& settings,
                                                  const tl::expected<DaemonAccount, std::string>& account);

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_LAUNCH_PLAN_H_
