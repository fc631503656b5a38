/*
 * Turns a handler's Response into the bytes of an HTTP/1.x reply. SetHeader keeps one entry per
 * name, compared without regard to case. Serialize sorts what the handler set, then appends Date,
 * Content-Length, Content-Type and Connection only where no header of that name exists, so a
 * handler's own value wins. The head and body come back apart, and RawReply is a fixed-form reply
 * built without a Response.
 */
#include "server/response.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace ostrel::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Header names are compared without regard to ASCII case, so "content-length" and "Content-Length"
// count as one header throughout.
bool SameLetters(std::string_view a, std::string_view b) {
  return beast::iequals({a.data(), a.size()}, {b.data(), b.size()});
}

bool HasHeader(const Response& response, std::string_view name) {
  return std::any_of(response.headers.begin(), response.headers.end(),
                     [&](const auto& field) { return SameLetters(field.first, name); });
}

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // Fixed English names rather than strftime, so the date reads the same whatever the process
  // locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The bridge's bodies are JSON objects, letter-led error texts and pages
// that carry their own type, none of which a file signature could match;
// what remains of content detection is telling binary from text.
std::string_view LabelFor(std::string_view body) {
  for (const char c : body.substr(0, 512)) {
    const auto b = static_cast<unsigned char>(c);
    // Tab, LF, FF, CR and ESC (0x09, 0x0A, 0x0C, 0x0D, 0x1B) still count as text: "a\tb\n" is
    // labelled text, while one NUL in the first 512 bytes makes the body binary.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Drops every earlier entry of the name, whatever its case, before appending, so the header is
  // set once and sits last until Serialize sorts.
  std::erase_if(headers, [&](const auto& field) { return SameLetters(field.first, name); });
  headers.emplace_back(name, value);
}

bool AsksToClose(const Response& response) {
  return std::any_of(response.headers.begin(), response.headers.end(), [](const auto& field) {
    return SameLetters(field.first, "Connection") && SameLetters(field.second, "close");
  });
}

WireReply Serialize(Response response, unsigned version, bool head, bool close) {
  const beast::string_view reason = http::obsolete_reason(http::int_to_status(response.status));
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, response.status,
                                std::string_view(reason.data(), reason.size()));
  // Sorting compares bytes, so it is case-sensitive: "X-A" comes before "content-type".
  std::stable_sort(response.headers.begin(), response.headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!HasHeader(response, "Date")) response.headers.emplace_back("Date", HttpDate());
  // Counted before a HEAD reply drops its body, so HEAD reports the length GET would send.
  if (!HasHeader(response, "Content-Length")) {
    response.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
  }
  if (!HasHeader(response, "Content-Type") && !response.body.empty()) {
    response.headers.emplace_back("Content-Type", LabelFor(response.body));
  }
  if (!HasHeader(response, "Connection")) {
    // HTTP/1.1 stays open unless told and 1.0 closes unless told, so each gets a header only when
    // it departs from its default.
    if (close && version >= 11) response.headers.emplace_back("Connection", "close");
    if (!close && version == 10) response.headers.emplace_back("Connection", "keep-alive");
  }
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  if (head) response.body.clear();
  return {std::move(out), std::move(response.body)};
}

std::string RawReply(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     status, body);
}

}  // namespace ostrel::server
