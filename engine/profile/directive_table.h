// The directives a client profile may carry, and what the engine does with
// the others.
//
// Profiles come from outside (the backend's configuration) and the daemon
// holds what a profile must not reach (CAP_NET_ADMIN, and root's account
// until its tunnel is up where the host is root), so the daemon is given
// only what a client's tunnel needs: transport and servers, TLS and
// data-channel crypto and checks, compression, routes and pull filters,
// timers and keepalive, verbosity. None of it needs a capability beyond what
// the daemon starts with (launch_plan.h), nor a file outside what it may
// read, nor one to write.
// What the engine owns itself (the daemon's account, process, output and
// management interface), scripts, which never run, what does nothing for
// this client and what would keep the daemon root once its tunnel is up are
// left out with a warning; what the tunnel would be weaker or unusable without
// (a check by a program, code to load, credentials, a prompt, a host file,
// a proxy) refuses the profile. Options that can name a file exist here
// only as inline blocks (inline_blocks.h).
#ifndef OPENVPN_ENGINE_PROFILE_DIRECTIVE_TABLE_H_
#define OPENVPN_ENGINE_PROFILE_DIRECTIVE_TABLE_H_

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

// The rule for directive `name`, or null when the daemon is never given it.
const DirectiveRule* findDirectiveRule(std::string_view name);

// A directive the daemon is never given, though a profile may hold it.
struct SetAsideRule {
  enum class Action {
    kIgnore,  // the line is left out, with a warning
    kRefuse,  // the profile is refused
  };
  std::string_view name;
  Action action;
  std::string_view reason;  // why, as the end of the warning or refusal
  // The reason is the file the directive names, and so no reason for an
  // inline block of the same name.
  bool namesFile = false;
};

// The rule for directive `name`, or null when it has none: a directive the
// daemon is given, or one refused without a reason of its own.
const SetAsideRule* findSetAsideRule(std::string_view name);

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_PROFILE_DIRECTIVE_TABLE_H_
