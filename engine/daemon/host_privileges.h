// What the host holds that the openvpn daemon could be given, read from the
// calling thread: a child it starts begins with that thread's credentials.
#ifndef OPENVPN_ENGINE_DAEMON_HOST_PRIVILEGES_H_
#define OPENVPN_ENGINE_DAEMON_HOST_PRIVILEGES_H_

#include <sys/types.h>

#include <string>
#include <tl/expected.hpp>

#include "daemon/capability_set.h"

namespace openvpn::engine::daemon {

struct HostPrivileges {
  uid_t uid = 0;  // effective
  // What the host can hand on to a program it starts: its permitted
  // capabilities that are also in its bounding set.
  CapabilitySet capabilities = 0;
  std::string program;  // the host's executable, for advice; may be empty
  // The host runs in a container (as systemd tells one), whose runtime
  // grants capabilities and devices.
  bool inContainer = false;
};

tl::expected<HostPrivileges, std::string> hostPrivileges();

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_HOST_PRIVILEGES_H_
