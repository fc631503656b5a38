// What the openvpn daemon is given: its profile text and its command line.
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_CONFIG_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_CONFIG_H_

#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon_account.h"
#include "openvpn/engine/profile.h"

namespace openvpn::engine::daemon {

// The profile text the daemon reads: written anew from the approved
// profile, never the text the engine was given. Every directive outside a
// <connection> block comes first, since the daemon applies per-connection
// options only before the first block while the engine applies every line;
// then the inline blocks, then the <connection> blocks.
std::string daemonProfileText(const Profile& approved);

struct DaemonSetup {
  std::string binary;      // the daemon's path
  std::string configPath;  // where the daemon reads the profile, e.g. /dev/fd/3
  std::string managementSocket;
  // The account the daemon switches to once its tunnel is set up; none
  // keeps the one it starts with.
  std::optional<DaemonAccount> account;
};

// The daemon's argument vector (the binary first). The engine's own options
// come after --config so that the profile cannot override them, but for the
// pull filters, of which the daemon applies the first that matches, and for
// the defaults that the profile may override: the daemon gives up on a
// server that has not answered within 10 s and tries the next.
std::vector<std::string> daemonArguments(const DaemonSetup& setup, const Profile& profile);

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_DAEMON_CONFIG_H_
