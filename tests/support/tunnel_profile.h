// Profiles for tunnel tests, laid out the way the SDK builds them.
#ifndef QUORVEL_TESTS_SUPPORT_TUNNEL_PROFILE_H_
#define QUORVEL_TESTS_SUPPORT_TUNNEL_PROFILE_H_

#include <string>
#include <vector>

namespace quorvel::testing {

// A profile as the SDK lays it out: client, dev, one connection block per
// server, the three PEM blocks, keepalive, then the extra lines.
inline std::string tunnelProfile(const std::vector<std::string>& servers, const std::string& ca,
                                 const std::string& cert, const std::string& key,
                                 const std::vector<std::string>& extraLines = {}) {
  std::string text = "client\ndev tun\n";
  for (const std::string& server : servers) text += "<connection>\nremote " + server + "\n</connection>\n";
  text += "<ca>\n" + ca + "\n</ca>\n<cert>\n" + cert + "\n</cert>\n<key>\n" + key + "\n</key>\n";
  text += "keepalive 10 60\n";
  for (const std::string& line : extraLines) text += line + "\n";
  return text;
}

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SUPPORT_TUNNEL_PROFILE_H_
