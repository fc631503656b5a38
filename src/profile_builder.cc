/*
 * Builds the tunnel engine's Config from the backend's configuration. The code writes OpenVPN
 * profile text into the Config's profile field one line at a time through appendProfileLine, and
 * sets no other field of the Config.
 */
#include "profile_builder.h"

namespace quorvel {

void appendProfileLine(std::string& profile, const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    // A blank goes before every word except the first, so {"dev", "tun"} gives "dev tun\n", and an
    // empty list gives only "\n".
    if (i > 0) profile.push_back(' ');
    profile += words[i];
  }
  profile.push_back('\n');
}

openvpn::ClientAPI::Config buildProfileConfig(const rpc::sdk::ConfigResponse& response) {
  openvpn::ClientAPI::Config result;
  const rpc::sdk::Config& config = response.config();
  std::string& profile = result.profile;
  appendProfileLine(profile, {"client"});
  appendProfileLine(profile, {"dev", config.dev()});
  for (const std::string& server : config.server()) {
    appendProfileLine(profile, {"<connection>"});
    appendProfileLine(profile, {"remote", server});
    appendProfileLine(profile, {"</connection>"});
  }
  // These are pointers into the response, so the three PEM bodies are not copied. Each body
  // becomes the single middle line of its block, and it gets one more line feed after its own
  // text.
  const std::pair<const char*, const std::string*> blocks[] = {
      {"ca", &config.ca()}, {"cert", &config.cert()}, {"key", &config.key()}};
  for (const auto& [tag, body] : blocks) {
    appendProfileLine(profile, {std::string("<") + tag + ">"});
    appendProfileLine(profile, {*body});
    appendProfileLine(profile, {std::string("</") + tag + ">"});
  }
  appendProfileLine(profile, {"keepalive 10 60"});
  for (const std::string& raw : config.rawconfigs()) appendProfileLine(profile, {raw});
  return result;
}

}  // namespace quorvel
