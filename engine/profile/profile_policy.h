// What of a profile the engine accepts, in the form the daemon is given.
//
// Each line of a parsed profile is honored (given to the daemon), ignored
// (left out, with a warning) or refused (directive_table.h). A profile is
// approved only when no line is refused: every honored directive has a
// fitting number of arguments, each of a value the table allows (and,
// inside a <connection> block, is one of its per-connection options), every
// <connection> block names exactly one server, the device is a tun or a
// tap, no local port is asked for beside "nobind", every inline block is
// one profiles may carry and reads as its kind, and every line the daemon
// will be given fits its line limit. A directive the daemon does not know
// is refused, unless an earlier "ignore-unknown-option" line or its own
// "setenv opt" marks it as one a client may skip; a marked one the daemon
// knows is read as any other.
//
// The approved profile is what the daemon reads from the profile, in
// canonical form: "setenv opt NAME ..." as NAME's own line, "keepalive A B"
// as "ping A" and "ping-restart B" (what the daemon makes of it for a
// client, which a later ping line may then override), of a directive that
// holds one value only its last line, the blocks' bodies as the engine
// writes them. It is all the daemon ever reads.
#ifndef OPENVPN_ENGINE_PROFILE_PROFILE_POLICY_H_
#define OPENVPN_ENGINE_PROFILE_PROFILE_POLICY_H_

#include <string>
#include <tl/expected.hpp>

#include "openvpn/engine/profile.h"

namespace openvpn::engine {

// The approved profile, with a warning for each line it leaves out, or the
// refusal of the first offending line.
tl::expected<Profile, std::string> approveProfile(Profile profile);

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_PROFILE_PROFILE_POLICY_H_
