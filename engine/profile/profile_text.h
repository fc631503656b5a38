// Text rules of profile lines, shared by the parser, the profile policy and
// the profile text written for the daemon, so that all three read and write
// a line the same way.
#ifndef OPENVPN_ENGINE_PROFILE_PROFILE_TEXT_H_
#define OPENVPN_ENGINE_PROFILE_PROFILE_TEXT_H_

#include <string>
#include <string_view>

#include "openvpn/engine/profile.h"

namespace openvpn::engine {

// Character classes as the daemon, which never sets a locale, reads them:
// those of the C locale, whatever locale the host has set.
constexpr bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool isAsciiAlnum(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where a word could start, '#' or ';' starts a comment that runs to the
// line end; in a fingerprint block, a line that starts with one is a comment.
constexpr bool isCommentStart(char c) { return c == '#' || c == ';'; }

// The lengths of the hashes the daemon checks certificates by.
constexpr size_t kSha1Bytes = 20;
constexpr size_t kSha256Bytes = 32;

// Whether `text` is a hash of `bytes` bytes as the daemon reads one: two
// hex digits a byte, the bytes separated by colons ("AD:B0:...").
constexpr bool isHexFingerprint(std::string_view text, size_t bytes) {
  if (bytes == 0 || text.size() != 3 * bytes - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2 ? text[i] != ':' : !isAsciiHexDigit(text[i])) return false;
  }
  return true;
}

inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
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

// The longest line the daemon reads whole: its reader takes 255 bytes at a
// time, the line end included, and reads the rest of a longer line apart.
constexpr size_t kMaxLineLength = 254;

// `directive` as one line without its end, in the form the daemon reads back
// as exactly these words: a word that is empty, holds a blank, a quote or a
// backslash, or starts a comment is written in double quotes with its
// backslashes and double quotes escaped.
std::string directiveLine(const Directive& directive);

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_PROFILE_PROFILE_TEXT_H_
