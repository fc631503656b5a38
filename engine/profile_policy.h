// What of a profile the engine accepts, in the form the daemon is given.
//
// A parsed profile is approved only when every directive is in the
// directive table with a fitting number of arguments, each of a value the
// table allows (and, inside a <connection> block, is one of its
// per-connection options), every <connection> block names exactly one
// server, the device is a tun or a tap, every inline block is one profiles
// may carry and reads as its kind, and every line the daemon will be given
// fits its line limit. The approved profile is what the daemon reads from
// the profile: of a directive that holds one value only its last line, the
// blocks' bodies as the engine writes them. It is all the daemon ever reads.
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
