/*
 * Computes SHA-1 digests with OpenSSL and writes bytes out as lower-case hexadecimal text.
 */
#include "token_digest.h"

#include <openssl/sha.h>

namespace quorvel {

std::string sha1Digest(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    // Each byte splits into its high and low four bits, so 0xA5 gives "a5", and the output is
    // twice the input's length.
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

}  // namespace quorvel
