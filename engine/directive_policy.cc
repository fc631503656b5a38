/*
 * Checks a profile against a fixed table of refused directive names, each paired with the reason
 * shown to the user. refusalReason looks up one name. checkDirectivePolicy applies it to the
 * top-level directives, to those of every <connection> block and then to inline block tags.
 * applyDirectivePolicy turns a refusal into a failed verdict.
 */
#include "directive_policy.h"

#include <array>
#include <utility>

#include "profile_text.h"

namespace openvpn::engine {
namespace {

constexpr std::string_view kRunsProgram = "it runs a program";
constexpr std::string_view kLoadsCode = "it loads code into the daemon";
constexpr std::string_view kWrites = "it changes where the daemon writes";
constexpr std::string_view kListens = "it changes where the daemon listens";
constexpr std::string_view kDetaches = "it detaches the daemon from the engine";
constexpr std::string_view kReadsConfig = "it reads directives from another file";

constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kRefused = {{
    {"up", kRunsProgram},
    {"down", kRunsProgram},
    {"route-up", kRunsProgram},
    {"route-pre-down", kRunsProgram},
    {"ipchange", kRunsProgram},
    {"tls-verify", kRunsProgram},
    {"auth-user-pass-verify", kRunsProgram},
    {"client-connect", kRunsProgram},
    {"client-disconnect", kRunsProgram},
    {"learn-address", kRunsProgram},
    {"tls-crypt-v2-verify", kRunsProgram},
    {"client-crresponse", kRunsProgram},
    {"iproute", kRunsProgram},
    // Raises what the daemon may run; nothing the engine supports needs it.
    {"script-security", kRunsProgram},
    {"plugin", kLoadsCode},
    {"providers", kLoadsCode},
    {"engine", kLoadsCode},
    {"pkcs11-providers", kLoadsCode},
    {"log", kWrites},
    {"log-append", kWrites},
    {"syslog", kWrites},
    {"writepid", kWrites},
    {"status", kWrites},
    {"tls-export-cert", kWrites},
    {"tmp-dir", kWrites},
    {"replay-persist", kWrites},
    {"ifconfig-pool-persist", kWrites},
    {"genkey", kWrites},
    {"cd", kWrites},
    {"chroot", kWrites},
    {"inetd", kListens},
    {"daemon", kDetaches},
    {"config", kReadsConfig},
    // Every management option: the engine owns the daemon's management session.
    {"management", kListens},
}};

std::string refusal(std::string_view what, std::string_view reason) {
  return std::string(what) + " is refused: " + std::string(reason);
}

}  // namespace

std::optional<std::string_view> refusalReason(std::string_view name) {
  name = bareDirectiveName(name);
  // Every "management-..." name folds into "management", so "management-hold" gets the listening
  // reason.
  if (name.starts_with("management-")) name = "management";
  // A linear scan; names must match exactly after bareDirectiveName.
  for (const auto& [refused, reason] : kRefused) {
    if (name == refused) return reason;
  }
  return std::nullopt;
}

std::optional<std::string> checkDirectivePolicy(const Profile& profile) {
  // Report the refused directive that comes first in the text.
  const Directive* first = nullptr;
  std::string_view firstReason;
  auto consider = [&](const std::vector<Directive>& list) {
    for (const Directive& d : list) {
      auto reason = refusalReason(d.name);
      // Strict less-than keeps the directive found first when two share a line.
      if (reason && (!first || d.line < first->line)) {
        first = &d;
        firstReason = *reason;
      }
    }
  };
  consider(profile.directives);
  for (const auto& block : profile.connections) consider(block);
  // A refused directive is reported before any refused inline block, wherever the block stands,
  // and only the directive message carries a line.
  if (first) {
    // The text reads, for example: directive "up" is refused: it runs a program.
    return lineError(first->line, refusal("directive \"" + first->name + "\"", firstReason));
  }
  for (const auto& [tag, body] : profile.inlineBlocks) {
    // Block tags go through the same table, so a <config> block is refused with the reason of the
    // config directive.
    if (auto reason = refusalReason(tag)) return refusal("profile block <" + tag + ">", *reason);
  }
  return std::nullopt;
}

void applyDirectivePolicy(const Profile& profile, ClientAPI::EvalVerdict& verdict) {
  // An allowed profile leaves the verdict as it is; a refusal overwrites both error and message.
  if (auto refused = checkDirectivePolicy(profile)) {
    verdict.error = true;
    verdict.message = std::move(*refused);
  }
}

}  // namespace openvpn::engine
