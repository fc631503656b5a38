// The unprivileged account a root daemon switches to once its tunnel is set
// up.
//
// The daemon reads a profile that comes from outside. Switched to "nobody"
// after set-up (it keeps only the capability to manage its network device),
// nothing a profile could make it do runs as root.
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_ACCOUNT_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_ACCOUNT_H_

#include <string>
#include <tl/expected.hpp>

namespace openvpn::engine::daemon {

struct DaemonAccount {
  std::string user;
  std::string group;  // the user's primary group
};

// The account; an error when there is no such account, for then the daemon
// is not started.
tl::expected<DaemonAccount, std::string> daemonAccount();

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_DAEMON_ACCOUNT_H_
