// The pool the forwards run on: how many jobs may start at once, and that a
// job that never ends keeps no other waiting for long.

#include "server/forward_pool.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;

// Jobs that record when they start and wait until they are let go.
class Gate {
 public:
  std::function<void()> Job(std::string name) {
    return [this, name] {
      std::unique_lock lock(mutex_);
      started_.push_back(name);
      changed_.notify_all();
      changed_.wait(lock, [&] { return all_open_ || open_.count(name) > 0; });
      ++finished_;
      changed_.notify_all();
    };
  }
  void Open(const std::string& name) {
    std::lock_guard lock(mutex_);
    open_.insert(name);
    changed_.notify_all();
  }
  // Waits (far longer than any job takes to start) until `count` have started.
  std::vector<std::string> WaitForStarts(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return started_.size() >= count; });
    return started_;
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Lets every job go and waits until they are all done with the gate.
  void Finish(std::size_t jobs) {
    std::unique_lock lock(mutex_);
    all_open_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_ >= jobs; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::set<std::string> open_;
  bool all_open_ = false;
  std::size_t finished_ = 0;
};

TEST(OstrelForwardPoolTest, StartsNoMoreThanTheLimitAtOnceAndTheRestInOrder) {
  Gate gate;
  ForwardPool pool(2, std::chrono::hours(1));
  for (const char* name : {"a", "b", "c", "d"}) pool.Run(gate.Job(name));
  EXPECT_EQ(gate.WaitForStarts(2), (std::vector<std::string>{"a", "b"}));
  std::this_thread::sleep_for(100ms);  // room for a wrong third start
  EXPECT_EQ(gate.Started().size(), 2u);
  gate.Open("a");
  EXPECT_EQ(gate.WaitForStarts(3), (std::vector<std::string>{"a", "b", "c"}));
  gate.Open("b");
  EXPECT_EQ(gate.WaitForStarts(4), (std::vector<std::string>{"a", "b", "c", "d"}));
  gate.Finish(4);
}

TEST(OstrelForwardPoolTest, AJobThatNeverEndsStopsCountingOnceItIsOld) {
  Gate gate;
  ForwardPool pool(1, 50ms);
  pool.Run(gate.Job("hung"));
  pool.Run(gate.Job("next"));
  pool.Run(gate.Job("after"));
  // Each waits for the one before it to age, not to end.
  EXPECT_EQ(gate.WaitForStarts(3), (std::vector<std::string>{"hung", "next", "after"}));
  gate.Finish(3);
}

}  // namespace
}  // namespace ostrel::server
