// What of a profile the engine accepts, in the form the daemon is given.
//
// A parsed profile is approved only when every directive is in the
// directive table with a fitting number of arguments (and, inside a
// <connection> block, is one of its per-connection options), every inline
// block is one profiles may carry and reads as its kind, and every line the
// daemon will be given fits its line limit. The approved profile holds the
// blocks' bodies as the engine writes them; it is all the daemon ever reads.
#ifndef OPENVPN_ENGINE_PROFILE_POLICY_H_
#define OPENVPN_ENGINE_PROFILE_POLICY_H_

#include <string>
#include <tl/expected.hpp>

#include "openvpn/engine/profile.h"

namespace openvpn::engine {

// The approved profile, or the refusal of the first offending line.
tl::expected<Profile, std::string> approveProfile(Profile profile);

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_PROFILE_POLICY_H_
