// How long the bridge waits for a request head.
#ifndef OSTREL_HEAD_TIMEOUT_H_
#define OSTREL_HEAD_TIMEOUT_H_

#include <chrono>

namespace ostrel {

// The time a connection has to send a request head whole, counted from when
// the bridge starts waiting for it: a client that sends half a head and
// waits must not hold its connection for ever. Defined apart from the
// program, so that tests can build it with a short one.
extern const std::chrono::milliseconds kHeadTimeout;

}  // namespace ostrel

#endif  // OSTREL_HEAD_TIMEOUT_H_
