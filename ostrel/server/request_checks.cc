/*
 * Decides, from a parsed request head and its parsed target, whether the request must be refused
 * before any handler sees it. It returns the whole raw reply for a refusal, or an empty string
 * when the request may be served. The checks run in a fixed order, so the first one that fails
 * picks the reply.
 */
#include "server/request_checks.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "server/response.h"

namespace ostrel::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Accepts only letters, digits and the listed punctuation; an empty value passes, since all_of
// holds on an empty range.
bool ValidHostValue(std::string_view host) {
  static constexpr std::string_view kAllowed = "!$%&'()*+,-.:;=[]_~";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::string Refusal(const http::request_header<>& request, const std::optional<RequestTarget>& target) {
  if (!target) return RawReply("400 Bad Request", "400 Bad Request");
  const auto bad = [](std::string_view why) {
    const std::string status = fmt::format("400 Bad Request: {}", why);
    return RawReply(status, status);
  };
  // Host fields are counted before the version is looked at, so a repeated Host is a 400 on every
  // version and comes ahead of any 501.
  const auto hosts = request.equal_range(http::field::host);
  const auto host_count = std::distance(hosts.first, hosts.second);
  if (host_count > 1) return bad("too many Host headers");
  // Beast stores the version as major times ten plus minor, so 11 and above means HTTP/1.1 or
  // later; HTTP/1.0 skips the transfer-coding and missing-Host checks but still gets the Host
  // value check.
  if (request.version() >= 11) {
    // Only a single "chunked" is understood; anything else would leave the
    // body's end unknown.
    const auto codings = request.equal_range(http::field::transfer_encoding);
    const auto coding_count = std::distance(codings.first, codings.second);
    if (coding_count > 1 || (coding_count == 1 && !beast::iequals(codings.first->value(), "chunked"))) {
      return RawReply("501 Not Implemented", "Unsupported transfer encoding");
    }
    if (host_count == 0 && request.method() != http::verb::connect)
      return bad("missing required Host header");
  }
  if (host_count == 1) {
    const beast::string_view host = hosts.first->value();
    if (!ValidHostValue({host.data(), host.size()})) return bad("malformed Host header");
  }
  return {};
}

}  // namespace ostrel::server
