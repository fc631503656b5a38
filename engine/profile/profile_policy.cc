#include "profile/profile_policy.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include "profile/daemon_directives.h"
#include "profile/directive_table.h"
#include "profile/inline_blocks.h"
#include "profile/profile_text.h"

namespace openvpn::engine {
namespace {

using Number = ArgumentRule::Number;

std::string arguments(int count) { return std::to_string(count) + (count == 1 ? " argument" : " arguments"); }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::optional<int64_t> numberIn(std::string_view text, Number how) {
  const bool hex = how == Number::kHex;
  if (hex && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  if (text.empty() || !std::all_of(text.begin(), text.end(), hex ? isAsciiHexDigit : isAsciiDigit)) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, hex ? 16 : 10);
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
      auto end = std::to_chars(digits, digits + sizeof digits, n, rule.number == Number::kHex ? 16 : 10).ptr;
      return std::string(digits, end);
    };
    text += (rule.number == Number::kHex ? "a hexadecimal number from " : "a whole number from ") +
            written(rule.min) + " to " + written(rule.max);
  }
  return text;
}

bool fits(const ArgumentRule& rule, const std::string& value) {
  if (rule.words.empty() && rule.number == Number::kNone) return true;
  if (std::find(rule.words.begin(), rule.words.end(), value) != rule.words.end()) return true;
  if (rule.number == Number::kNone) return false;
  std::optional<int64_t> n = numberIn(value, rule.number);
  return n && *n >= rule.min && *n <= rule.max;
}

// The lowest port a process that is not root may bind.
constexpr int64_t kFirstUnprivilegedPort = 1024;

// Why the values of `directive`, each of which fits its rule, are refused,
// or nothing: what ties them together, and what the table cannot say of one.
std::optional<std::string> valueRefusal(const Directive& directive) {
  const std::string& name = directive.name;
  const std::vector<std::string>& args = directive.args;
  // The daemon's own condition on its two timers.
  if (name == "keepalive" &&
      *numberIn(args[1], Number::kDecimal) < 2 * *numberIn(args[0], Number::kDecimal)) {
    return std::string("needs its second argument at least twice its first");
  }
  if (name == "lport") {
    int64_t port = *numberIn(args[0], Number::kDecimal);
    if (port > 0 && port < kFirstUnprivilegedPort) {
      return "asks for the privileged port " + std::to_string(port) +
             ", which the daemon would bind while it still runs as root";
    }
  }
  if (name == "remote" && args[0].empty()) return std::string("names no server");
  if (name == "peer-fingerprint" && !isHexFingerprint(args[0], kSha256Bytes)) {
    return "argument " + quoted(args[0]) + " is not a SHA-256 fingerprint (32 hex pairs separated by colons)";
  }
  if (name == "verify-hash") {
    // SHA1 unless the line says otherwise.
    const bool sha256 = args.size() > 1 && args[1] == "SHA256";
    if (!isHexFingerprint(args[0], sha256 ? kSha256Bytes : kSha1Bytes)) {
      return "argument 1 " + quoted(args[0]) + " is not a " + (sha256 ? "SHA256 hash (32" : "SHA1 hash (20") +
             " hex pairs separated by colons)";
    }
  }
  return std::nullopt;
}

// Why `directive`, which has a rule, is refused, or nothing.
std::optional<std::string> refusal(const Directive& directive, const DirectiveRule& rule, bool inConnection) {
  const std::string what = "directive " + quoted(directive.name);
  if (inConnection && !rule.perConnection) return what + " is not allowed in a <connection> block";
  int count = static_cast<int>(directive.args.size());
  if (count < rule.minArgs || count > rule.maxArgs) {
    std::string takes = rule.minArgs == rule.maxArgs
                            ? arguments(rule.minArgs)
                            : std::to_string(rule.minArgs) + " to " + arguments(rule.maxArgs);
    return what + " takes " + takes + ", not " + std::to_string(count);
  }
  for (size_t i = 0; i < directive.args.size(); ++i) {
    const ArgumentRule& arg = rule.args[std::min(i, rule.args.size() - 1)];
    if (!fits(arg, directive.args[i])) {
      std::string position = rule.maxArgs > 1 ? std::to_string(i + 1) + " " : "";
      return what + " argument " + position + quoted(directive.args[i]) + " is not " + allowed(arg);
    }
  }
  if (auto why = valueRefusal(directive)) return what + " " + *why;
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
    if (directive.name == "remote" && ++remotes == 2) {
      return std::pair(directive.line,
                       "a second \"remote\" in one <connection> block, which holds exactly one");
    }
  }
  if (remotes == 0) return std::pair(block.line, std::string("<connection> block holds no \"remote\""));
  return std::nullopt;
}

// Leaves, of each directive that holds one value, only its last line: the
// one the daemon uses, and so the only one it is given.
void dropOverriddenLines(std::vector<Directive>& list) {
  std::unordered_set<std::string> seen;
  std::vector<Directive> kept;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (findDirectiveRule(it->name)->repeat == Repeat::kEveryLine || seen.insert(it->name).second) {
      kept.push_back(std::move(*it));
    }
  }
  list.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

// Why the device the profile names is refused, or nothing: the daemon
// takes its type from "dev-type", else from the name's "tun" or "tap".
std::optional<std::pair<int, std::string>> deviceRefusal(const Profile& profile) {
  const Directive* dev = profile.find("dev");
  if (!dev || profile.find("dev-type")) return std::nullopt;
  std::string_view name = dev->args[0];
  if (name.starts_with("tun") || name.starts_with("tap")) return std::nullopt;
  return std::pair(dev->line, "directive \"dev\" names " + quoted(name) +
                                  ", neither a tun nor a tap device, and no \"dev-type\" says which");
}

// Why the profile asks for a local port for a client that binds none, or
// nothing: the daemon refuses "lport" beside "nobind", which a <connection>
// block takes from the top level too.
std::optional<std::pair<int, std::string>> localPortRefusal(const Profile& profile) {
  auto check = [&](const ConnectionBlock* block) -> std::optional<std::pair<int, std::string>> {
    // The block's own line, else the top level's.
    auto lineFor = [&](const std::string& name) {
      const Directive* own = block ? block->find(name) : nullptr;
      return own ? own : profile.find(name);
    };
    const Directive* lport = lineFor("lport");
    const Directive* nobind = lineFor("nobind");
    if (!lport || !nobind) return std::nullopt;
    return std::pair(lport->line, "directive \"lport\" asks for a local port, and \"nobind\" (profile line " +
                                      std::to_string(nobind->line) + ") for none");
  };
  if (profile.connections.empty()) return check(nullptr);
  for (const ConnectionBlock& block : profile.connections) {
    if (auto why = check(&block)) return why;
  }
  return std::nullopt;
}

// Reads a profile's directives into what the daemon is given, noting the
// lines left out and the first refusal.
class Approval {
 public:
  // The directives of `list` (the top level, or one <connection> block) that
  // the daemon is given, each in its canonical form.
  std::vector<Directive> read(std::vector<Directive> list, bool inConnection) {
    std::vector<Directive> out;
    // Names that an "ignore-unknown-option" line lets a client skip from the
    // next line on; the daemon keeps them at the top level only.
    std::unordered_set<std::string> optional;
    for (Directive& directive : list) {
      bool marked = false;
      if (directive.name == "setenv" && !directive.args.empty() && directive.args[0] == "opt") {
        if (directive.args.size() == 1) {
          ignore(directive, "\"setenv opt\" names no directive");
          continue;
        }
        // "setenv opt NAME ARGS...": NAME as a directive a client may skip.
        directive.name = std::move(directive.args[1]);
        directive.args.erase(directive.args.begin(), directive.args.begin() + 2);
        marked = true;
      }
      if (directive.name == "ignore-unknown-option") {
        markOptional(directive, inConnection, optional);
        continue;
      }
      marked = marked || optional.contains(directive.name);
      readLine(std::move(directive), marked, inConnection, out);
    }
    return out;
  }

  void refuse(int line, const std::string& why) { refuseWith(line, lineError(line, why)); }
  // `refusal` names its line already.
  void refuseWith(int line, std::string refusal) {
    if (!first_ || line < first_->first) first_.emplace(line, std::move(refusal));
  }
  std::optional<std::string> firstRefusal() { return first_ ? std::optional(first_->second) : std::nullopt; }

  // The warnings, in line order.
  std::vector<std::string> warnings() {
    std::stable_sort(ignored_.begin(), ignored_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [line, text] : ignored_) out.push_back(std::move(text));
    return out;
  }

  void ignore(const std::string& what, int line, std::string_view reason) {
    ignored_.emplace_back(line, "ignoring " + quoted(what) + " (profile line " + std::to_string(line) +
                                    "): " + std::string(reason));
  }

 private:
  void ignore(const Directive& directive, std::string_view reason) {
    ignore(directive.name, directive.line, reason);
  }

  void markOptional(const Directive& directive, bool inConnection,
                    std::unordered_set<std::string>& optional) {
    const std::string what = "directive \"ignore-unknown-option\"";
    if (inConnection) return refuse(directive.line, what + " is not allowed in a <connection> block");
    if (directive.args.empty()) return refuse(directive.line, what + " takes at least 1 argument, not 0");
    optional.insert(directive.args.begin(), directive.args.end());
  }

  // The daemon reads a few "setenv" names as settings of its own.
  void readSetenv(Directive directive, bool inConnection, std::vector<Directive>& out) {
    const size_t count = directive.args.size();
    if (count < 1 || count > 2) {
      return refuse(directive.line,
                    "directive \"setenv\" takes 1 to 2 arguments, not " + std::to_string(count));
    }
    const std::string& variable = directive.args[0];
    if (variable == "GENERIC_CONFIG") {
      return refuse(directive.line,
                    "\"setenv GENERIC_CONFIG\" marks a profile that is not meant to be used as it is");
    }
    if (variable == "SERVER_POLL_TIMEOUT" && count == 2) {
      return readLine({"server-poll-timeout", {directive.args[1]}, directive.line}, false, inConnection, out);
    }
    if (variable == "REMOTE_RANDOM_HOSTNAME" && count == 1) {
      return readLine({"remote-random-hostname", {}, directive.line}, false, inConnection, out);
    }
    // It would let the daemon skip every unknown directive, a misspelt
    // check among them.
    if (variable == "FORWARD_COMPATIBLE") {
      return ignore(
          directive,
          "it would skip every unknown directive; here only those that \"ignore-unknown-option\" or "
          "\"setenv opt\" marks are skipped");
    }
    ignore(directive, findSetAsideRule("setenv")->reason);
  }

  void readLine(Directive directive, bool marked, bool inConnection, std::vector<Directive>& out) {
    const std::string what = "directive " + quoted(directive.name);
    if (directive.name == "setenv") return readSetenv(std::move(directive), inConnection, out);
    if (const DirectiveRule* rule = findDirectiveRule(directive.name)) {
      if (auto why = refusal(directive, *rule, inConnection)) return refuse(directive.line, *why);
      if (directive.name == "keepalive") {
        // What the daemon makes of keepalive for a client; as these two
        // lines, a later "ping", "ping-restart" or "ping-exit" overrides
        // them, where the daemon would refuse the pair.
        out.push_back({"ping", {directive.args[0]}, directive.line});
        out.push_back({"ping-restart", {directive.args[1]}, directive.line});
        return;
      }
      out.push_back(std::move(directive));
      return;
    }
    if (isInlineBlockTag(directive.name)) {
      return refuse(directive.line, what + " is accepted only as an inline <" + directive.name + "> block");
    }
    if (const SetAsideRule* rule = findSetAsideRule(directive.name)) {
      if (rule->action == SetAsideRule::Action::kIgnore) return ignore(directive, rule->reason);
      return refuse(directive.line, what + " is not allowed: " + std::string(rule->reason));
    }
    if (isDaemonDirective(directive.name)) return refuse(directive.line, what + " is not allowed");
    if (marked) {
      return ignore(directive, "the daemon does not know it, and the profile lets a client skip it");
    }
    refuse(directive.line, what + " is unknown to the daemon");
  }

  std::optional<std::pair<int, std::string>> first_;  // line, refusal
  std::vector<std::pair<int, std::string>> ignored_;  // line, warning
};

// The inline blocks the engine leaves out: a server's.
constexpr std::string_view kIgnoredBlock = "dh";
// The block whose fingerprints the daemon adds up, however many there are.
constexpr std::string_view kFingerprintBlock = "peer-fingerprint";

// The inline blocks the daemon is given, each with the body the engine
// writes: of each tag the last block, which for the daemon replaces the ones
// before it, but every <peer-fingerprint> block, merged into the first.
std::vector<InlineBlock> readBlocks(std::vector<InlineBlock> blocks, Approval& approval) {
  std::vector<InlineBlock> out;
  for (auto it = blocks.begin(); it != blocks.end(); ++it) {
    auto sameTag = [&tag = it->tag](const InlineBlock& other) { return other.tag == tag; };
    if (it->tag != kFingerprintBlock && std::any_of(it + 1, blocks.end(), sameTag)) continue;
    if (it->tag == kIgnoredBlock) {
      approval.ignore("<" + it->tag + ">", it->line, findSetAsideRule(it->tag)->reason);
      continue;
    }
    auto body = canonicalBlockBody(*it);
    if (!body) {
      // A block profiles may not carry is refused with its directive's reason.
      const SetAsideRule* rule = isInlineBlockTag(it->tag) ? nullptr : findSetAsideRule(it->tag);
      if (rule && rule->action == SetAsideRule::Action::kRefuse && !rule->namesFile) {
        body.error() += ": " + std::string(rule->reason);
      }
      approval.refuseWith(it->line, std::move(body.error()));
      continue;
    }
    if (auto merged = std::find_if(out.begin(), out.end(), sameTag); merged != out.end()) {
      merged->body += *body;
      continue;
    }
    it->body = std::move(*body);
    out.push_back(std::move(*it));
  }
  return out;
}

// Why the profile pins the server's certificate and a CA's at once, or
// nothing: the daemon takes one or the other.
std::optional<std::pair<int, std::string>> pinRefusal(const Profile& profile) {
  const Directive* hash = profile.find("verify-hash");
  const Directive* fingerprint = profile.find("peer-fingerprint");
  const InlineBlock* block = profile.block(kFingerprintBlock);
  if (!hash || (!fingerprint && !block)) return std::nullopt;
  const int line = fingerprint ? fingerprint->line : block->line;
  return std::pair(hash->line, "directive \"verify-hash\" and \"peer-fingerprint\" (profile line " +
                                   std::to_string(line) + ") exclude each other");
}

}  // namespace

tl::expected<Profile, std::string> approveProfile(Profile profile) {
  Approval approval;
  profile.directives = approval.read(std::move(profile.directives), false);
  for (ConnectionBlock& connection : profile.connections) {
    if (auto why = remoteRefusal(connection)) approval.refuse(why->first, why->second);
    connection.directives = approval.read(std::move(connection.directives), true);
  }
  profile.inlineBlocks = readBlocks(std::move(profile.inlineBlocks), approval);
  if (auto why = approval.firstRefusal()) return tl::unexpected(std::move(*why));

  dropOverriddenLines(profile.directives);
  for (ConnectionBlock& connection : profile.connections) dropOverriddenLines(connection.directives);
  if (auto why = deviceRefusal(profile)) return tl::unexpected(lineError(why->first, why->second));
  if (auto why = localPortRefusal(profile)) return tl::unexpected(lineError(why->first, why->second));
  if (auto why = pinRefusal(profile)) return tl::unexpected(lineError(why->first, why->second));
  profile.ignored = approval.warnings();
  return profile;
}

}  // namespace openvpn::engine
