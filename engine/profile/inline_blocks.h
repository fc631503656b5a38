// The inline blocks a client profile may carry, and the text the engine
// writes for them.
//
// A block's body reaches the daemon only as the engine writes it anew from
// what it read: each PEM object as its armor lines and its base64 in lines
// of 64, a static key as its armor lines and its hex digits, a fingerprint
// as its own line. Nothing else in a block survives (the text that
// certificate and key files carry outside their armor, which OpenSSL skips,
// is left out), so no line the daemon reads inside one can end the block
// early or be read as a directive.
#ifndef OPENVPN_ENGINE_PROFILE_INLINE_BLOCKS_H_
#define OPENVPN_ENGINE_PROFILE_INLINE_BLOCKS_H_

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "openvpn/engine/profile.h"

namespace openvpn::engine {

// Whether profiles may carry an inline block <tag>.
bool isInlineBlockTag(std::string_view tag);

// The body of `block` as the engine writes it, or why the block is refused,
// naming its line. Never quotes the body, which may be a key.
tl::expected<std::string, std::string> canonicalBlockBody(const InlineBlock& block);

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_PROFILE_INLINE_BLOCKS_H_
