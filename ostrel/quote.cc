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
  return it != std::begin(kPrintable) && rune <= std::prev(it)->last;
}

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    const std::string_view encoded = text.substr(0, r.length);
    text.remove_prefix(r.length);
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
    switch (r.rune) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r.rune < ' ' || r.rune == 0x7F) {
          out += "\\x";
          AppendHex(out, r.rune, 2);
        } else if (r.rune < 0x10000) {
          out += "\\u";
          AppendHex(out, r.rune, 4);
        } else {
          out += "\\U";
          AppendHex(out, r.rune, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace ostrel
