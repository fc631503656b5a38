// The outcome of every SDK operation: a numbered code with a message and
// details. Code 0 is success; 1201-1211 are the SDK's own failures; codes the
// backend sends (1300 and up) are passed through unchanged.
#ifndef QUORVEL_STATUS_H_
#define QUORVEL_STATUS_H_

#include <cstdint>
#include <string>

#include "quorvel/export.h"

namespace quorvel {

struct QUORVEL_SDK2_EXPORT status {
  // Copies both texts unchanged. Running out of memory ends the process.
  status(int32_t code, const std::string& message, const std::string& details) noexcept;

  // Member by member. Written out, not defaulted, so that hosts on C++17
  // can include this header.
  friend bool operator==(const status& a, const status& b) noexcept {
    return a.code == b.code && a.message == b.message && a.details == b.details;
  }
  friend bool operator!=(const status& a, const status& b) noexcept { return !(a == b); }

  int32_t code;
  std::string message;  // the code's fixed text, or a more specific one
  std::string details;  // RPC error details, an engine label, an exception's text
};

// A status with `code`, the code's fixed text as message ("success",
// "buffer too small", ..., or "unknown code [<code>]") and empty details.
QUORVEL_SDK2_EXPORT status makeStatus(int32_t code) noexcept;

}  // namespace quorvel

#endif  // QUORVEL_STATUS_H_
