// What the openvpn daemon is given: its profile text and its command line.
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_CONFIG_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_CONFIG_H_

#include <string>
#include <string_view>
#include <vector>

#include "openvpn/engine/profile.h"

namespace openvpn::engine::daemon {

// Whether `name` is one of the daemon's per-connection options (proto, port,
// nobind, ...), which a <connection> block takes as defaults from the lines
// before it.
bool isConnectionOption(std::string_view name);

// The profile as the daemon must read it. The daemon ignores per-connection
// options that come after the first <connection> block, while the engine
// applies every line of the profile; such lines (and inline <tls-auth> and
// <tls-crypt> blocks) are moved to just before the first block, keeping
// their order. Every other line stays as written. `text` must parse.
std::string daemonProfileText(std::string_view text);

struct DaemonSetup {
  std::string binary;      // the daemon's path
  std::string configPath;  // where the daemon reads the profile, e.g. /dev/fd/3
  std::string managementSocket;
};

// The daemon's argument vector (the binary first). The engine's own options
// come after --config so that the profile cannot override them.
std::vector<std::string> daemonArguments(const DaemonSetup& setup, const Profile& profile);

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_DAEMON_CONFIG_H_
