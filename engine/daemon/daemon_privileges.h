// What the openvpn daemon may hold, decided from what the host holds.
//
// The daemon needs CAP_NET_ADMIN to create its tun device and set its
// addresses and routes, so a host gets its tunnel whenever it holds that
// capability, however it was granted: as root, by file capabilities, by
// ambient capabilities, or behind a narrowed bounding set.
//
// - A root host that can also change accounts starts the daemon as root; the
//   daemon switches to the engine's account once its tunnel is up. Only a
//   root daemon can make that switch.
// - Any other host starts it under the host's own account with CAP_NET_ADMIN
//   alone, handed on through the ambient set, since exec drops every
//   capability that is not ambient.
// - A host without CAP_NET_ADMIN starts no daemon, and is told what to grant.
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_PRIVILEGES_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_PRIVILEGES_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "daemon/capability_set.h"

namespace openvpn::engine::daemon {

struct HostPrivileges {
  uid_t uid = 0;  // effective
  // What the host can hand on to a program it starts: its permitted
  // capabilities that are also in its bounding set.
  CapabilitySet capabilities = 0;
  std::string program;  // the host's executable, for the advice; may be empty
};

// The calling thread's, which is what a child it starts begins with.
tl::expected<HostPrivileges, std::string> hostPrivileges();

struct DaemonPrivileges {
  // The daemon starts as root and switches to the engine's account once its
  // tunnel is up.
  bool switchesAccount = false;
  // When set, the daemon starts with these capabilities alone; otherwise
  // with what exec gives root.
  std::optional<CapabilitySet> capabilities;
};

// The daemon's privileges for `host`, or why `host` cannot have a tunnel:
// what it lacks and how a host is given it.
tl::expected<DaemonPrivileges, std::string> daemonPrivileges(const HostPrivileges& host);

// Why the daemon, starting as `uid`, cannot have the tun device: opening
// `device` for reading and writing failed with `error`. Names the node's mode
// and owner and how to give access.
std::string deviceAccessFailure(const std::string& device, int error, uid_t uid);

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_DAEMON_PRIVILEGES_H_
