// The unprivileged account a root daemon switches to once its tunnel is set
// up: the installation's, "nobody" unless it names another.
//
// An account of the daemon's own is best: any other process of the account
// can signal the daemon, and so end the tunnel, or change its limits.
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_ACCOUNT_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_ACCOUNT_H_

#include <string>
#include <tl/expected.hpp>

namespace openvpn::engine::daemon {

struct DaemonAccount {
  std::string user;
  std::string group;  // the user's primary group
};

// The account called `user`, with its primary group; an error when there is
// no such account.
tl::expected<DaemonAccount, std::string> daemonAccount(const std::string& user);

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_DAEMON_ACCOUNT_H_
