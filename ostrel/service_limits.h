// The bounds on what a client can make the bridge hold.
#ifndef OSTREL_SERVICE_LIMITS_H_
#define OSTREL_SERVICE_LIMITS_H_

#include <chrono>
#include <cstdint>

namespace ostrel {

struct Limits {
  // A request head must arrive whole within this, counted from when the
  // bridge starts waiting for it: a client that sends half a head and waits
  // must not hold its connection for ever.
  std::chrono::milliseconds head_time;
  // A request body must arrive within body_time of when the bridge starts
  // reading it, and one second more for every body_rate bytes received.
  std::chrono::milliseconds body_time;
  std::uint64_t body_rate;  // bytes per second
  // The bytes of request bodies held in memory at once (BodyBudget).
  std::uint64_t body_budget;
};

// The program's limits. Defined apart from the program, so that tests can
// build it with limits of their own.
Limits ProgramLimits();

}  // namespace ostrel

#endif  // OSTREL_SERVICE_LIMITS_H_
