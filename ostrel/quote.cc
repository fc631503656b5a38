/*
 * Escapes text one decoded code point at a time. Quote wraps the result in double quotes and
 * escapes whatever does not print, judged by a binary search of a table of printable ranges.
 * EscapeControls leaves the text unquoted and escapes only controls and the backslash. Both share
 * the hex and short-form helpers.
 */
#include "quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "utf8.h"

namespace ostrel {
namespace {

struct RuneRange {
  std::uint32_t first, last;
};

constexpr RuneRange kPrintable[] = {
#include "printable_ranges.inc"
};

bool IsPrintable(char32_t rune) {
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                                    [](char32_t r, const RuneRange& range) { return r < range.first; });
  // upper_bound finds the first range that starts above the rune, so only the range before it can
  // hold the rune. With ranges [10,20] and [30,40], rune 25 lands before the second range, steps
  // back to the first, and fails 25 <= 20. The table must be sorted by first.
  return it != std::begin(kPrintable) && rune <= std::prev(it)->last;
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Emits exactly `digits` nibbles, highest first: 0x1b with 2 digits gives "1b", and 0x2028 with
  // 4 gives "2028".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// \a and friends in their short forms, other ASCII controls as \xNN.
void AppendAsciiControl(std::string& out, char32_t rune) {
  static constexpr char kShort[] = "abtnvfr";  // for 0x07 to 0x0D
  if (rune >= '\a' && rune <= '\r') {
    out += '\\';
    // '\a' is 7 and '\r' is 13, so a tab (9) picks 't'.
    out += kShort[rune - '\a'];
    return;
  }
  out += "\\x";
  AppendHex(out, rune, 2);
}

bool IsAsciiControl(char32_t rune) { return rune < ' ' || rune == 0x7F; }

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    const std::string_view encoded = text.substr(0, r.length);
    text.remove_prefix(r.length);
    // Only a one-byte replacement counts as a malformed byte; a genuine U+FFFD takes three bytes
    // in UTF-8.
    if (r.rune == kReplacementRune && r.length == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(encoded[0]), 2);
      continue;
    }
    if (r.rune == '"' || r.rune == '\\') {
      out += '\\';
      out += static_cast<char>(r.rune);
      continue;
    }
    if (IsPrintable(r.rune)) {
      out += encoded;
      continue;
    }
    if (IsAsciiControl(r.rune)) {
      AppendAsciiControl(out, r.rune);
    } else if (r.rune < 0x10000) {
      out += "\\u";
      AppendHex(out, r.rune, 4);
    } else {
      out += "\\U";
      AppendHex(out, r.rune, 8);
    }
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    const bool malformed = r.rune == kReplacementRune && r.length == 1;
    if (r.rune == '\\') {
      out += "\\\\";
    } else if (!malformed && IsAsciiControl(r.rune)) {
      AppendAsciiControl(out, r.rune);
    } else if (!malformed && ((r.rune >= 0x80 && r.rune <= 0x9F) || r.rune == 0x2028 || r.rune == 0x2029)) {
      out += "\\u";
      AppendHex(out, r.rune, 4);
    } else {
      out += text.substr(0, r.length);
    }
    text.remove_prefix(r.length);
  }
  return out;
}

}  // namespace ostrel
