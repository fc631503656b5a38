// The unprivileged account the daemon runs as once its tunnel is set up.
//
// The daemon must start as root to open the tun device, and it reads a
// profile that comes from outside. Switched to "nobody" after set-up (it
// keeps only the capability to manage its network device), nothing a
// profile could make it do runs as root. An engine that is not root has
// nothing to give up and cannot switch accounts: the daemon keeps its ids.
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_ACCOUNT_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_ACCOUNT_H_

#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace openvpn::engine::daemon {

struct DaemonAccount {
  std::string user;
  std::string group;  // the user's primary group
};

// The account for a root engine, nothing for any other; an error when a
// root engine finds no such account, for then the daemon is not started.
tl::expected<std::optional<DaemonAccount>, std::string> daemonAccount();

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_DAEMON_ACCOUNT_H_
