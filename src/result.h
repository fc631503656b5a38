// The SDK's expected-or-status result: a step's value, or the status that
// says why there is none.
#ifndef QUORVEL_SRC_RESULT_H_
#define QUORVEL_SRC_RESULT_H_

#include <tl/expected.hpp>

#include "quorvel/status.h"

namespace quorvel {

template <typename T>
using Result = tl::expected<T, status>;

inline tl::unexpected<status> failure(status s) { return tl::unexpected<status>(std::move(s)); }

}  // namespace quorvel

#endif  // QUORVEL_SRC_RESULT_H_
