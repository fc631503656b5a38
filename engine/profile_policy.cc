/*
 * Approves a parsed profile by checking every top-level and per-connection directive against its
 * directive-table rule, every <connection> block for its single "remote", and every inline block
 * by rewriting its body into canonical form. All refusals are collected and only the one on the
 * earliest line is reported. Only a profile with none has its overridden single-value lines
 * dropped, and then its device checked, so that check sees the lines the daemon will be given.
 */
#include "profile_policy.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include "directive_table.h"
#include "inline_blocks.h"
#include "profile_text.h"

namespace openvpn::engine {
namespace {

using Number = ArgumentRule::Number;

// Singular only for exactly one: arguments(1) is "1 argument", arguments(0) and arguments(3) are
// "0 arguments" and "3 arguments".
std::string arguments(int count) { return std::to_string(count) + (count == 1 ? " argument" : " arguments"); }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Digits are checked before parsing, so a sign, blank or empty text is refused. A hex value may
// carry one "0x" prefix: "0x1F" gives 31, while "0x" alone is empty after the prefix and refused.
std::optional<int64_t> numberIn(std::string_view text, Number how) {
  const bool hex = how == Number::kHex;
  if (hex && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  if (text.empty() || !std::all_of(text.begin(), text.end(), hex ? isAsciiHexDigit : isAsciiDigit)) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, hex ? 16 : 10);
  // A value beyond int64_t makes from_chars report an error, so it is refused rather than clipped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What `rule` allows, for a refusal: `"a"`, `one of "a", "b"`, `a whole
// number from 1 to 9`.
std::string allowed(const ArgumentRule& rule) {
  std::string text;
  if (rule.words.size() > 1) text = "one of ";
  for (size_t i = 0; i < rule.words.size(); ++i) text += (i ? ", " : "") + quoted(rule.words[i]);
  if (rule.number != Number::kNone) {
    if (!text.empty()) text += " or ";
    auto written = [&rule](int64_t n) {
      char digits[24];
      // Hex bounds are written in base 16 without a prefix; 24 bytes hold any int64_t in either
      // base.
      auto end = std::to_chars(digits, digits + sizeof digits, n, rule.number == Number::kHex ? 16 : 10).ptr;
      return std::string(digits, end);
    };
    text += (rule.number == Number::kHex ? "a hexadecimal number from " : "a whole number from ") +
            written(rule.min) + " to " + written(rule.max);
  }
  return text;
}

// A rule with neither words nor a number accepts any value; otherwise a listed word matches
// exactly, or the number must lie within min and max inclusive.
bool fits(const ArgumentRule& rule, const std::string& value) {
  if (rule.words.empty() && rule.number == Number::kNone) return true;
  if (std::find(rule.words.begin(), rule.words.end(), value) != rule.words.end()) return true;
  if (rule.number == Number::kNone) return false;
  std::optional<int64_t> n = numberIn(value, rule.number);
  return n && *n >= rule.min && *n <= rule.max;
}

// Why `directive` is refused, or nothing.
std::optional<std::string> refusal(const Directive& directive, bool inConnection) {
  const std::string what = "directive " + quoted(directive.name);
  const DirectiveRule* rule = findDirectiveRule(directive.name);
  if (!rule) {
    if (isInlineBlockTag(directive.name)) {
      return what + " is accepted only as an inline <" + directive.name + "> block";
    }
    return what + " is not allowed";
  }
  if (inConnection && !rule->perConnection) return what + " is not allowed in a <connection> block";
  int count = static_cast<int>(directive.args.size());
  if (count < rule->minArgs || count > rule->maxArgs) {
    std::string takes = rule->minArgs == rule->maxArgs
                            ? arguments(rule->minArgs)
                            : std::to_string(rule->minArgs) + " to " + arguments(rule->maxArgs);
    return what + " takes " + takes + ", not " + std::to_string(count);
  }
  for (size_t i = 0; i < directive.args.size(); ++i) {
    // The last argument rule covers every argument past it: with two rules and four arguments,
    // arguments 3 and 4 are checked by the second.
    const ArgumentRule& arg = rule->args[std::min(i, rule->args.size() - 1)];
    if (!fits(arg, directive.args[i])) {
      // The position is named only when the directive may take more than one argument.
      std::string position = rule->maxArgs > 1 ? std::to_string(i + 1) + " " : "";
      return what + " argument " + position + quoted(directive.args[i]) + " is not " + allowed(arg);
    }
  }
  // The daemon's own condition on its two timers.
  if (directive.name == "keepalive" &&
      *numberIn(directive.args[1], Number::kDecimal) < 2 * *numberIn(directive.args[0], Number::kDecimal)) {
    // Both values are read without checking the optional, so this runs only after the argument
    // checks above; "keepalive 10 15" is refused, since 15 < 20.
    return what + " needs its second argument at least twice its first";
  }
  // The limit applies to the line as written, quotes and escapes included.
  if (directiveLine(directive).size() > kMaxLineLength) {
    return what + " is longer than " + std::to_string(kMaxLineLength) + " bytes";
  }
  return std::nullopt;
}

// Why `block` is refused, naming its line, or nothing: the daemon takes
// exactly one remote from a <connection> block.
std::optional<std::pair<int, std::string>> remoteRefusal(const ConnectionBlock& block) {
  int remotes = 0;
  for (const Directive& directive : block.directives) {
    // The second "remote" is the line reported, since the first alone would be accepted.
    if (directive.name == "remote" && ++remotes == 2) {
      return std::pair(directive.line,
                       "a second \"remote\" in one <connection> block, which holds exactly one");
    }
  }
  // With no "remote", the block's own line is reported.
  if (remotes == 0) return std::pair(block.line, std::string("<connection> block holds no \"remote\""));
  return std::nullopt;
}

// Leaves, of each directive that holds one value, only its last line: the
// one the daemon uses, and so the only one it is given.
void dropOverriddenLines(std::vector<Directive>& list) {
  std::unordered_set<std::string> seen;
  std::vector<Directive> kept;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    // The walk runs backwards, so the first name seen is its last line; "verb 3" then a later
    // "verb 4" keeps only "verb 4". Every name has a rule, as refusal() passed them all.
    if (findDirectiveRule(it->name)->repeat == Repeat::kEveryLine || seen.insert(it->name).second) {
      kept.push_back(std::move(*it));
    }
  }
  // The kept lines were gathered in reverse, so they are reversed back into text order.
  list.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

// Why the device the profile names is refused, or nothing: the daemon
// takes its type from "dev-type", else from the name's "tun" or "tap".
std::optional<std::pair<int, std::string>> deviceRefusal(const Profile& profile) {
  const Directive* dev = profile.find("dev");
  // A "dev-type" line settles the type, so any name passes; args[0] exists since "dev" passed its
  // argument check.
  if (!dev || profile.find("dev-type")) return std::nullopt;
  std::string_view name = dev->args[0];
  if (name.starts_with("tun") || name.starts_with("tap")) return std::nullopt;
  return std::pair(dev->line, "directive \"dev\" names " + quoted(name) +
                                  ", neither a tun nor a tap device, and no \"dev-type\" says which");
}

}  // namespace

tl::expected<Profile, std::string> approveProfile(Profile profile) {
  // The refusal reported is that of the first line in the text.
  std::optional<std::pair<int, std::string>> first;
  auto note = [&first](int line, std::string message) {
    // Ties keep the message noted first.
    if (!first || line < first->first) first.emplace(line, std::move(message));
  };
  auto check = [&note](const std::vector<Directive>& list, bool inConnection) {
    for (const Directive& directive : list) {
      if (auto why = refusal(directive, inConnection)) note(directive.line, lineError(directive.line, *why));
    }
  };
  check(profile.directives, false);
  for (const ConnectionBlock& connection : profile.connections) {
    check(connection.directives, true);
    if (auto why = remoteRefusal(connection)) note(why->first, lineError(why->first, why->second));
  }
  for (auto& [tag, block] : profile.inlineBlocks) {
    auto body = canonicalBlockBody(tag, block);
    if (!body) {
      // The block's error is reported as given, not wrapped by lineError().
      note(block.line, std::move(body.error()));
    } else {
      block.body = std::move(*body);
    }
  }
  // Lines are dropped only from a profile with no refusal, so a refused overridden line is still
  // reported.
  if (first) return tl::unexpected(std::move(first->second));

  dropOverriddenLines(profile.directives);
  for (ConnectionBlock& connection : profile.connections) dropOverriddenLines(connection.directives);
  // After dropping, only the last "dev" line remains to be checked, and its refusal is reported
  // only when no other line was refused.
  if (auto why = deviceRefusal(profile)) return tl::unexpected(lineError(why->first, why->second));
  return profile;
}

}  // namespace openvpn::engine
