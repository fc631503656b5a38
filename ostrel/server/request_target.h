// The request target of an HTTP request, read for routing.
#ifndef OSTREL_SERVER_REQUEST_TARGET_H_
#define OSTREL_SERVER_REQUEST_TARGET_H_

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::server {

// What routing needs from a request target. The target itself is kept
// elsewhere exactly as it was sent; this is its decoded reading.
struct RequestTarget {
  enum class Form {
    kOrigin,     // "/path?query"
    kAbsolute,   // "scheme://authority/path?query" (or "scheme:opaque")
    kAuthority,  // "host:port", CONNECT only
    kAsterisk,   // "*"
  };
  Form form = Form::kOrigin;
  std::string path;       // percent-decoded; empty when the target has none
  std::string raw_query;  // as sent, without the "?"
};

// Reads a target; nullopt when it is malformed: not "*", not starting with
// "/" and without a scheme, a bad percent escape in the path, an authority
// with a bad character or port. `connect`: the method is CONNECT, whose
// target may be a bare authority.
std::optional<RequestTarget> ParseRequestTarget(std::string_view target, bool connect);

// The canonical form of a decoded path: rooted, no empty, "." or ".."
// elements (".." removes the element before it and stops at the root), a
// trailing "/" kept; "" becomes "/".
std::string CleanPath(std::string_view path);

// Percent-escapes a decoded path for a Location header: letters, digits and
// "-_.~$&+,/:;=@" stay, every other byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_REQUEST_TARGET_H_
