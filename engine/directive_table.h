// The directives a client profile may carry.
//
// Profiles come from outside (the backend's configuration) and the daemon
// starts as root, so the engine accepts only what a client's tunnel needs:
// transport and servers, TLS and data-channel crypto, compression, routes
// and pull filters, timers and keepalive, verbosity. Anything else is
// refused, among it everything that runs a program, loads code, opens a
// host path, or changes the daemon's identity, output or management.
// Options that can name a file exist here only as inline blocks
// (inline_blocks.h).
#ifndef OPENVPN_ENGINE_DIRECTIVE_TABLE_H_
#define OPENVPN_ENGINE_DIRECTIVE_TABLE_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace openvpn::engine {

// How the daemon reads a directive that a profile gives more than once.
enum class Repeat {
  // It holds one value, wholly set by each line: the last line counts.
  kLastWins,
  // Each line adds to a list, or sets only part of what the lines before
  // set (an optional argument, a flag): every line counts, in order.
  kEveryLine,
};

// What one argument may be: one of `words`, or a whole number from `min` to
// `max` when `number` says how it is written; any text when neither is given.
struct ArgumentRule {
  enum class Number { kNone, kDecimal, kHex };

  std::span<const std::string_view> words{};
  Number number = Number::kNone;
  int64_t min = 0;
  int64_t max = 0;
};

struct DirectiveRule {
  std::string_view name;
  int minArgs;
  int maxArgs;
  // Allowed inside a <connection> block too; outside one it is a default
  // for every block.
  bool perConnection;
  Repeat repeat;
  // The rules of the first arguments, in order; an argument past the last
  // one follows the last one. Default rules take any text.
  std::array<ArgumentRule, 3> args{};
};

// The rule for directive `name`, or null when profiles may not carry it.
const DirectiveRule* findDirectiveRule(std::string_view name);

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_DIRECTIVE_TABLE_H_
