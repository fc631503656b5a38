#include "profile_policy.h"

#include <optional>
#include <utility>

#include "directive_table.h"
#include "inline_blocks.h"
#include "profile_text.h"

namespace openvpn::engine {
namespace {

std::string arguments(int count) { return std::to_string(count) + (count == 1 ? " argument" : " arguments"); }

// Why `directive` is refused, or nothing.
std::optional<std::string> refusal(const Directive& directive, bool inConnection) {
  const std::string what = "directive \"" + directive.name + "\"";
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
  if (directiveLine(directive).size() > kMaxLineLength) {
    return what + " is longer than " + std::to_string(kMaxLineLength) + " bytes";
  }
  return std::nullopt;
}

}  // namespace

tl::expected<Profile, std::string> approveProfile(Profile profile) {
  // The refusal reported is that of the first line in the text.
  std::optional<std::pair<int, std::string>> first;
  auto note = [&first](int line, std::string message) {
    if (!first || line < first->first) first.emplace(line, std::move(message));
  };
  auto check = [&note](const std::vector<Directive>& list, bool inConnection) {
    for (const Directive& directive : list) {
      if (auto why = refusal(directive, inConnection)) note(directive.line, lineError(directive.line, *why));
    }
  };
  check(profile.directives, false);
  for (const auto& connection : profile.connections) check(connection, true);
  for (auto& [tag, block] : profile.inlineBlocks) {
    auto body = canonicalBlockBody(tag, block);
    if (!body) {
      note(block.line, std::move(body.error()));
    } else {
      block.body = std::move(*body);
    }
  }
  if (first) return tl::unexpected(std::move(first->second));
  return profile;
}

}  // namespace openvpn::engine
