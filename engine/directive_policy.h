// Which profile directives the engine refuses.
//
// Profiles carry lines that come from outside (the backend's extra lines), and
// the data-plane daemon runs as a privileged process. A directive that makes
// it run a program or load code, or changes where it writes files or listens
// for connections, is refused before anything starts.
#ifndef OPENVPN_ENGINE_DIRECTIVE_POLICY_H_
#define OPENVPN_ENGINE_DIRECTIVE_POLICY_H_

#include <optional>
#include <string>
#include <string_view>

#include "openvpn/engine/profile.h"

namespace openvpn::engine {

// Why `name` is refused ("runs a program", ...), or nothing when allowed.
std::optional<std::string_view> refusalReason(std::string_view name);

// The message for the first refused directive or inline block of `profile`
// (top level and inside <connection> blocks), naming its line and why;
// nothing when every directive is allowed.
std::optional<std::string> checkDirectivePolicy(const Profile& profile);

// Marks `verdict` as failed with that message when `profile` has a refused
// directive; a refusal replaces any other failure the verdict holds.
void applyDirectivePolicy(const Profile& profile, ClientAPI::EvalVerdict& verdict);

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_DIRECTIVE_POLICY_H_
