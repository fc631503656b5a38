// When a request body must have arrived.
#ifndef OSTREL_SERVER_BODY_DEADLINE_H_
#define OSTREL_SERVER_BODY_DEADLINE_H_

#include <chrono>
#include <cstdint>

namespace ostrel::server {

// A body has `base` from when it starts to arrive, and one second more for
// every `rate` bytes that have arrived: a client that keeps sending at
// `rate` or faster is never cut off, one that trickles is, whatever size it
// declared. Time the bridge itself holds the body back (waiting for memory)
// does not count. Does no I/O: the connection reads the clock and sets its
// timer from deadline().
class BodyDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  BodyDeadline(Clock::duration base, std::uint64_t rate, Clock::time_point start)
      : rate_(rate), deadline_(start + base) {}

  void Received(std::uint64_t bytes) {
    received_ += bytes;
    const std::uint64_t seconds = received_ / rate_;
    const std::uint64_t rest = received_ % rate_;
    grace_ = std::chrono::seconds(seconds) + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(double(rest) / double(rate_)));
  }

  // The clock stops from Pause to Resume.
  void Pause(Clock::time_point now) {
    if (!paused_) paused_since_ = now;
    paused_ = true;
  }
  void Resume(Clock::time_point now) {
    if (paused_) deadline_ += now - paused_since_;
    paused_ = false;
  }
  bool paused() const { return paused_; }

  // Meaningful while the clock runs.
  Clock::time_point deadline() const { return deadline_ + grace_; }

 private:
  const std::uint64_t rate_;    // bytes per second
  Clock::time_point deadline_;  // the base, moved on by the pauses
  Clock::duration grace_{};
  std::uint64_t received_ = 0;
  bool paused_ = false;
  Clock::time_point paused_since_;
};

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_BODY_DEADLINE_H_
