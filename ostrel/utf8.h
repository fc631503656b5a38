// Decoding and checking UTF-8 text.
#ifndef OSTREL_UTF8_H_
#define OSTREL_UTF8_H_

#include <cstddef>
#include <string_view>

namespace ostrel {

// One code point read from the front of a text.
struct DecodedRune {
  char32_t rune;
  std::size_t length;  // bytes consumed, at least 1
};

inline constexpr char32_t kReplacementRune = 0xFFFD;

// Decodes the code point at the start of the non-empty `text`. A byte that
// does not start a well-formed sequence (a stray continuation byte, a
// truncated, overlong or surrogate sequence, a value above U+10FFFF) decodes
// as U+FFFD with length 1, so a caller can report it byte by byte.
DecodedRune DecodeRune(std::string_view text);

// True when `text` is well-formed UTF-8 in the sense of DecodeRune.
bool IsValidUtf8(std::string_view text);

// For text that arrives in pieces: how much of the front of `text` is
// well-formed UTF-8 that ends where a code point ends, leaving out no more
// than its last three bytes, which more text may yet complete; npos when
// `text` holds a malformed sequence before those. So the text so far is
// checked once, piece by piece, from the end of what was checked before,
// and the last unchecked bytes with IsValidUtf8 once it is whole.
std::size_t CheckedUtf8Prefix(std::string_view text);

}  // namespace ostrel

#endif  // OSTREL_UTF8_H_
