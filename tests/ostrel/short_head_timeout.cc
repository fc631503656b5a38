// The head time-out of the bridge that the hostile-client tests start: the
// harness's kShortHeadTimeout.

#include "harness.h"
#include "head_timeout.h"

namespace ostrel {

const std::chrono::milliseconds kHeadTimeout = testing::kShortHeadTimeout;

}  // namespace ostrel
