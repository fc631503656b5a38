#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace ostrel {

DecodedRune DecodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const DecodedRune invalid{kReplacementRune, 1};
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length;
  char32_t rune;
  // The accepted range of the second byte narrows for the leads whose
  // sequences could otherwise be overlong, surrogates or beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return invalid;
  }
  if (text.size() < length) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return invalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, length};
}

std::size_t CheckedUtf8Prefix(std::string_view text) {
  std::size_t i = 0;
  // A code point is at most four bytes long, so while four remain, whatever
  // DecodeRune makes of them is final.
  while (text.size() - i >= 4) {
    // ASCII, most of what arrives, eight bytes at a time.
    std::uint64_t eight;
    if (text.size() - i >= sizeof eight) {
      std::memcpy(&eight, text.data() + i, sizeof eight);
      if ((eight & 0x8080808080808080u) == 0) {
        i += sizeof eight;
        continue;
      }
    }
    const DecodedRune r = DecodeRune(text.substr(i));
    if (r.rune == kReplacementRune && r.length == 1) return std::string_view::npos;
    i += r.length;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    if (r.rune == kReplacementRune && r.length == 1) return false;
    text.remove_prefix(r.length);
  }
  return true;
}

}  // namespace ostrel
