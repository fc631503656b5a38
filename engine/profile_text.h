// Text rules of profile lines, shared by the parser, the directive policy
// and the rewrite of a profile for the daemon, so that all three read a line
// the same way.
#ifndef OPENVPN_ENGINE_PROFILE_TEXT_H_
#define OPENVPN_ENGINE_PROFILE_TEXT_H_

#include <cctype>
#include <string>
#include <string_view>

namespace openvpn::engine {

inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A directive's name without the command line's leading "--", which the
// daemon also accepts in a profile.
inline std::string_view bareDirectiveName(std::string_view name) {
  if (name.starts_with("--")) name.remove_prefix(2);
  return name;
}

// "profile line <line>: <what>".
inline std::string lineError(int line, const std::string& what) {
  return "profile line " + std::to_string(line) + ": " + what;
}

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_PROFILE_TEXT_H_
