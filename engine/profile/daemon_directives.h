// The directive names the openvpn 2.6 daemon knows, as built for Linux.
//
// A profile line the daemon does not know stops it, unless the profile
// marks the name as one a client may skip; so the engine tells the two
// apart as the daemon does.
#ifndef OPENVPN_ENGINE_PROFILE_DAEMON_DIRECTIVES_H_
#define OPENVPN_ENGINE_PROFILE_DAEMON_DIRECTIVES_H_

#include <span>
#include <string_view>

namespace openvpn::engine {

bool isDaemonDirective(std::string_view name);

// All of them, sorted.
std::span<const std::string_view> daemonDirectives();

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_PROFILE_DAEMON_DIRECTIVES_H_
