#include "head_timeout.h"

namespace ostrel {

// Generous: a head is a few hundred bytes, and a client that cannot send
// them in this time is not one to wait for.
const std::chrono::milliseconds kHeadTimeout = std::chrono::seconds(30);

}  // namespace ostrel
