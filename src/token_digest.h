// The digest a login sends in place of the token for the DEFAULT auth type,
// and logs in place of any token.
#ifndef QUORVEL_SRC_TOKEN_DIGEST_H_
#define QUORVEL_SRC_TOKEN_DIGEST_H_

#include <string>
#include <string_view>

namespace quorvel {

// The 20 raw bytes of the SHA-1 digest of `bytes`.
std::string sha1Digest(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, high half first.
std::string hexLower(std::string_view bytes);

}  // namespace quorvel

#endif  // QUORVEL_SRC_TOKEN_DIGEST_H_
