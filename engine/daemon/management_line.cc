/*
 * Turns one management line into a ManagementLine by testing its prefixes in a fixed order and
 * handing the rest to a small parser per type. Each parser falls back to a Notice of kind Other
 * with the whole line when a field is missing or a number does not parse. StatusReply keeps state
 * across calls: "OpenVPN STATISTICS" opens an answer, "name,value" lines fill the two traffic
 * figures, and "END" closes it as Complete or Unreadable.
 */
#include "daemon/management_line.h"

#include <array>
#include <charconv>
#include <vector>

namespace openvpn::engine::daemon {
namespace {

bool consumePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Splits at the first `maxFields - 1` commas; the last field keeps the rest.
std::vector<std::string_view> splitFields(std::string_view s, size_t maxFields) {
  std::vector<std::string_view> fields;
  // At least one field always comes back: splitFields("a,b,c,d", 3) gives "a", "b", "c,d", and a
  // string with no comma gives itself.
  while (fields.size() + 1 < maxFields) {
    size_t comma = s.find(',');
    if (comma == std::string_view::npos) break;
    fields.push_back(s.substr(0, comma));
    s.remove_prefix(comma + 1);
  }
  fields.push_back(s);
  return fields;
}

template <typename Int>
bool parseNumber(std::string_view s, Int& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be the number: "12x" fails, and so does an overflow. from_chars accepts a
  // leading '-', so callers reject negatives themselves.
  return ec == std::errc() && end == s.data() + s.size();
}

Notice other(std::string_view line) { return Notice{Notice::Kind::Other, std::string(line)}; }

ManagementLine parseState(std::string_view rest, std::string_view line) {
  auto f = splitFields(rest, 9);
  // f[0] is the time and is dropped; a state name is required.
  if (f.size() < 2 || f[1].empty()) return other(line);
  // Padding with empty views lets a short line such as ">STATE:1,CONNECTING" leave every later
  // field empty; a ninth field keeps any further commas.
  f.resize(9);
  return StateLine{std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4]),
                   std::string(f[5]), std::string(f[6]), std::string(f[7]), std::string(f[8])};
}

ManagementLine parseLog(std::string_view rest, std::string_view line) {
  auto f = splitFields(rest, 3);
  // Splitting at two commas only leaves any commas inside the text intact.
  if (f.size() < 3) return other(line);
  return LogLine{std::string(f[1]), std::string(f[2])};
}

ManagementLine parseByteCount(std::string_view rest, std::string_view line) {
  auto f = splitFields(rest, 3);
  ByteCountLine count;
  // A third field is split off on purpose, so "1,2,3" gives three fields and is refused rather
  // than read as in = 1 and out = "2,3".
  if (f.size() != 2 || !parseNumber(f[0], count.bytesIn) || !parseNumber(f[1], count.bytesOut) ||
      count.bytesIn < 0 || count.bytesOut < 0) {
    return other(line);
  }
  return count;
}

ManagementLine parseHold(std::string_view rest) {
  // Older daemons leave the back-off out; then there is none to wait.
  HoldLine hold;
  // The back-off follows the last colon: "Waiting for hold release:10" gives 10. With no colon,
  // seconds stays 0.
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && !parseNumber(rest.substr(colon + 1), hold.seconds)) {
    // from_chars may already have stored 10 from "10x" before the trailing text failed the check,
    // so the value is reset.
    hold.seconds = 0;
  }
  // A negative back-off parses, so it is clamped to 0 here.
  if (hold.seconds < 0) hold.seconds = 0;
  return hold;
}

ManagementLine parseUpDown(std::string_view rest, std::string_view line) {
  if (rest == "UP") return UpDownLine{UpDownLine::Kind::Up, {}, {}};
  if (rest == "DOWN") return UpDownLine{UpDownLine::Kind::Down, {}, {}};
  if (!consumePrefix(rest, "ENV,")) return other(line);
  if (rest == "END") return UpDownLine{UpDownLine::Kind::End, {}, {}};
  size_t equals = rest.find('=');
  // The name is required and ends at the first '=', so the value may itself hold '=' or be empty.
  if (equals == std::string_view::npos || equals == 0) return other(line);
  return UpDownLine{UpDownLine::Kind::Env, std::string(rest.substr(0, equals)),
                    std::string(rest.substr(equals + 1))};
}

}  // namespace

ManagementLine parseManagementLine(std::string_view line) {
  std::string_view rest = line;
  if (consumePrefix(rest, ">STATE:")) return parseState(rest, line);
  if (consumePrefix(rest, ">LOG:")) return parseLog(rest, line);
  if (consumePrefix(rest, ">BYTECOUNT:")) return parseByteCount(rest, line);
  if (consumePrefix(rest, ">HOLD:")) return parseHold(rest);
  if (consumePrefix(rest, ">UPDOWN:")) return parseUpDown(rest, line);
  if (consumePrefix(rest, ">ECHO:")) {
    auto f = splitFields(rest, 2);
    // With "time,text" the text is the last field; with no comma the whole rest is taken as the
    // text.
    return Notice{Notice::Kind::Echo, std::string(f.back())};
  }
  static constexpr std::array<std::pair<std::string_view, Notice::Kind>, 7> kNotices = {{
      {">PASSWORD:", Notice::Kind::Password},
      {">FATAL:", Notice::Kind::Fatal},
      {">INFOMSG:", Notice::Kind::InfoMsg},
      {">NOTIFY:", Notice::Kind::Notify},
      {">INFO:", Notice::Kind::Info},
      {"SUCCESS: ", Notice::Kind::Success},
      {"ERROR: ", Notice::Kind::Error},
  }};
  // consumePrefix changes `rest` only on a match, so each failed prefix leaves it whole for the
  // next one.
  for (const auto& [prefix, kind] : kNotices) {
    if (consumePrefix(rest, prefix)) return Notice{kind, std::string(rest)};
  }
  return other(line);
}

StatusReply::Step StatusReply::take(std::string_view line) {
  if (line == "OpenVPN STATISTICS") {
    // A new answer; one that never ended is dropped.
    *this = StatusReply();
    open_ = true;
    return Step::Part;
  }
  if (!open_) return Step::NotPart;
  if (line == "END") {
    open_ = false;
    // An answer with no "TCP/UDP write bytes" line ends as Unreadable, as does one whose figure
    // failed to parse.
    return haveIn_ && haveOut_ && !badValue_ ? Step::Complete : Step::Unreadable;
  }
  size_t comma = line.find(',');
  std::string_view name = line.substr(0, comma);
  // A line with no comma gets an empty value, which fails parseNumber if its name is a wanted
  // figure.
  std::string_view value = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  auto read = [&](int64_t& out, bool& have) {
    have = true;
    // `have` is set even for a bad value, so such an answer becomes Unreadable through badValue_.
    if (!parseNumber(value, out) || out < 0) badValue_ = true;
  };
  if (name == "TCP/UDP read bytes") {
    read(traffic_.bytesIn, haveIn_);
  } else if (name == "TCP/UDP write bytes") {
    read(traffic_.bytesOut, haveOut_);
  }
  // Figures with other names are taken as part of the answer and ignored.
  return Step::Part;
}

}  // namespace openvpn::engine::daemon
