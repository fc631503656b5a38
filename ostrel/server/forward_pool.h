// The threads that the forwards run on, and how many may start at once.
#ifndef OSTREL_SERVER_FORWARD_POOL_H_
#define OSTREL_SERVER_FORWARD_POOL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace ostrel::server {

// Runs jobs that may block (the forwards, each a gRPC call) on threads of
// its own, in the order they come, with at most `limit` jobs in the first
// `young` of their run at any time. The RPC library's calls get slower the
// more of them run at once, so beyond the limit jobs wait, which keeps the
// throughput of a loaded bridge at its peak; but a job that has run for
// `young` no longer counts, so calls that hang (there is no deadline) never
// keep the others waiting for longer than that. Threads are reused, the
// most recently idle first; a thread is started when a job finds none idle,
// and up to `limit` idle ones are kept. Safe to use from any thread.
class ForwardPool {
 public:
  ForwardPool(std::size_t limit, std::chrono::steady_clock::duration young);
  // Jobs still waiting are dropped; running ones finish on their threads.
  ~ForwardPool();
  ForwardPool(const ForwardPool&) = delete;
  ForwardPool& operator=(const ForwardPool&) = delete;

  // Queues `job`. It must not throw.
  void Run(std::function<void()> job);

 private:
  struct State;
  static void Work(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // shared with the threads, which may outlive the pool
};

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_FORWARD_POOL_H_
