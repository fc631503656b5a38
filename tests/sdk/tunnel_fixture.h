// Helpers of the tunnel tests: a client's Wait() run on a thread of its own,
// bounded polling, and the shared connection report.
#ifndef QUORVEL_TESTS_SDK_TUNNEL_FIXTURE_H_
#define QUORVEL_TESTS_SDK_TUNNEL_FIXTURE_H_

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "connection_info.h"
#include "openvpn/engine/scripted.h"
#include "quorvel/client.h"

namespace quorvel::testing {

using namespace std::chrono_literals;

// Polls `condition` every few milliseconds for up to `timeout`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs `wait` (a tunnel run) on a thread of its own. A run still going when
// this goes (a test that failed half-way) is ended with `stop`.
template <typename Result>
class Background {
 public:
  Background(std::function<Result()> wait, std::function<void()> stop)
      : stop_(std::move(stop)), future_(std::async(std::launch::async, std::move(wait))) {}
  ~Background() {
    if (!future_.valid()) return;
    if (future_.wait_for(0s) != std::future_status::ready) stop_();
    future_.wait();
  }
  bool finishedWithin(std::chrono::milliseconds timeout) {
    return future_.wait_for(timeout) == std::future_status::ready;
  }
  Result result() { return future_.get(); }

 private:
  std::function<void()> stop_;
  std::future<Result> future_;
};

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SDK_TUNNEL_FIXTURE_H_
