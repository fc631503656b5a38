/*
 * Parses a request target into asterisk, authority, absolute or origin form, checking each
 * authority by character classes. ParseRequestTarget splits off the scheme, then the query, then
 * any authority, and decodes what remains as the path with Unescape. CleanPath and EscapePath are
 * separate steps that work on a decoded path.
 */
#include "request_target.h"

#include <vector>

namespace ostrel::server {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A non-hex character gives -1; callers only test for a negative result.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; nullopt on a malformed one.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the '%': for "a%4", i is 1 and i+2 equals the size 3, so the
    // escape is rejected instead of read past the end.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "%2F" gives 2*16+15 = 47, a '/', so an escaped slash becomes a real one in the
    // decoded path.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The scheme of an absolute target: a letter, then letters, digits, "+",
// "-" or ".", then ":". Empty when there is none.
std::string_view SchemeOf(std::string_view target) {
  // "abc" (no ':'), "/x:y" (starts with '/') and "a/b:c" (a '/' before the ':') all give an empty
  // scheme.
  if (target.empty() || !IsAlpha(target[0])) return {};
  for (std::size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return target.substr(0, i);
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// A lone ":" passes because there are no digits to fail, and no numeric range is checked.
bool ValidPort(std::string_view colon_port) {  // "" or ":" digits
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (const char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Bytes at or above 0x80 pass unchecked, and '%' must have two hex digits after it, with the same
// bounds test as Unescape.
bool ValidHostBytes(std::string_view host) {
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    if (c == '%') {
      if (i + 2 >= host.size() || HexValue(host[i + 1]) < 0 || HexValue(host[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "[userinfo@]host[:port]", host possibly a bracketed IPv6 literal.
bool ValidAuthority(std::string_view authority) {
  std::string_view host = authority;
  // rfind takes the last '@', so any earlier '@' stays in the userinfo, which kUserinfo allows.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    static constexpr std::string_view kUserinfo = "-._:~!$&'()*+,;=%@";
    for (const char c : authority.substr(0, at)) {
      if (!IsAlpha(c) && !IsDigit(c) && kUserinfo.find(c) == std::string_view::npos) return false;
    }
    host = authority.substr(at + 1);
  }
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || !ValidPort(host.substr(close + 1))) return false;
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidPort(host.substr(colon))) return false;
  }
  return ValidHostBytes(host);
}

}  // namespace

std::optional<RequestTarget> ParseRequestTarget(std::string_view target, bool connect) {
  RequestTarget parsed;
  // '*' is matched before the CONNECT case, so CONNECT with "*" is also asterisk form.
  if (target == "*") {
    parsed.form = RequestTarget::Form::kAsterisk;
    return parsed;
  }
  std::string_view rest = target;
  // An authority-form result keeps an empty path and no query; a CONNECT target starting with '/'
  // is parsed as origin form.
  if (connect && !target.starts_with('/')) {
    // A bare authority names a host to tunnel to; it has no path.
    if (!ValidAuthority(target)) return std::nullopt;
    parsed.form = RequestTarget::Form::kAuthority;
    return parsed;
  }
  const std::string_view scheme = SchemeOf(target);
  if (!scheme.empty()) {
    parsed.form = RequestTarget::Form::kAbsolute;
    rest.remove_prefix(scheme.size() + 1);
  } else if (!target.starts_with('/')) {
    return std::nullopt;
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parsed.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (parsed.form == RequestTarget::Form::kAbsolute) {
    if (!rest.starts_with('/')) return parsed;  // "scheme:opaque": no path
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const auto slash = rest.find('/');
      if (!ValidAuthority(rest.substr(0, slash))) return std::nullopt;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  }
  // In origin form, rest is the target without its query: "/a%20b?x" gives the path "/a b" and the
  // raw_query "x".
  auto path = Unescape(rest);
  if (!path) return std::nullopt;
  parsed.path = std::move(*path);
  return parsed;
}

// "/a/./b/../c/" splits into "", "a", ".", "b", "..", "c", "" and keeps a and c, giving "/a/c/"; a
// ".." at the root is dropped, so "/../x" gives "/x", and "" gives "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  // The test uses <= so that the empty element after a final '/' is still visited; start = end+1
  // then goes past the size and ends the loop.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::string clean;
  for (const std::string_view element : elements) {
    clean += '/';
    clean += element;
  }
  if (clean.empty() || (path.ends_with('/'))) clean += '/';
  return clean;
}

// Letters, digits and the listed characters, '/' among them, are kept; every other byte becomes
// '%' plus two uppercase hex digits, so a space becomes "%20".
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    if (IsAlpha(c) || IsDigit(c) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Casting to unsigned char turns a byte such as 0xE9 into nibbles E and 9, where a signed
      // char would give a negative index.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace ostrel::server
