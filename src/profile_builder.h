// Turns the backend's VPN configuration into the tunnel engine's settings:
// an OpenVPN profile text, everything else at the engine's defaults.
#ifndef QUORVEL_SRC_PROFILE_BUILDER_H_
#define QUORVEL_SRC_PROFILE_BUILDER_H_

#include <string>
#include <vector>

#include "openvpn/client_api.h"
#include "quorvel/protocol.h"

namespace quorvel {

// Appends the words joined by single blanks and a line feed.
void appendProfileLine(std::string& profile, const std::vector<std::string>& words);

// The profile: "client", "dev", one <connection> block per server, the
// <ca>, <cert> and <key> blocks, "keepalive 10 60", then the raw lines.
// Values go in unchanged and unchecked; the engine judges the result.
openvpn::ClientAPI::Config buildProfileConfig(const rpc::sdk::ConfigResponse& response);

}  // namespace quorvel

#endif  // QUORVEL_SRC_PROFILE_BUILDER_H_
