// Deadlines for the engine's timed waits.
#ifndef OPENVPN_ENGINE_DEADLINE_H_
#define OPENVPN_ENGINE_DEADLINE_H_

#include <chrono>

namespace openvpn::engine {

// now + timeout without overflow: a huge timeout (milliseconds::max()) means
// no limit, which wait_for() would overflow into an immediate return.
inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return timeout >= room ? Clock::time_point::max() : now + timeout;
}

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_DEADLINE_H_
