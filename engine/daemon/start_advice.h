// What a host that cannot have a tunnel is told: what it lacks and how to
// grant it, in a form that fits the host.
//
// Advice never hands a right to more than the host: file capabilities go on
// a host's own program only, never on an interpreter or the dynamic loader,
// which would pass them to every program they run, of every account. A root
// host held back by its bounding set is told to widen that set, not to run
// as root, which it already does.
#ifndef OPENVPN_ENGINE_DAEMON_START_ADVICE_H_
#define OPENVPN_ENGINE_DAEMON_START_ADVICE_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "daemon/host_privileges.h"

namespace openvpn::engine::daemon {

// Whether `program` (a path) runs programs other than itself: an
// interpreter, a shell or the dynamic loader, named by its file name.
bool runsOtherPrograms(const std::string& program);

// Why `host`, which lacks CAP_NET_ADMIN, cannot have a tunnel, and how to
// grant it.
std::string lacksNetAdmin(const HostPrivileges& host);

// The tun device's node as stat shows it.
struct DeviceNode {
  unsigned mode = 0;  // the permission bits
  std::string owner;  // user and group names, or their ids
  std::string group;
};

// A tun device the daemon could not open for reading and writing.
struct DeviceFailure {
  std::string device;
  int error = 0;  // why, as errno
  uid_t uid = 0;  // the account the daemon starts as
  std::optional<DeviceNode> node;
  bool inContainer = false;
};

// Why the daemon cannot have its device, and how to give it.
std::string deviceUnavailable(const DeviceFailure& failure);

// The node at `path`; nothing when it cannot be looked at.
std::optional<DeviceNode> deviceNode(const std::string& path);

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_START_ADVICE_H_
