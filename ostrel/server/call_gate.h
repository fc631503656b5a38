// How many calls may be setting up at once.
#ifndef OSTREL_SERVER_CALL_GATE_H_
#define OSTREL_SERVER_CALL_GATE_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ostrel::server {

// Setting a call up (its channel, its connection, sending its request) is
// what a call costs, and the RPC library gets through fewer set-ups a second
// the more of them run together. So at most `limit` calls are set up at
// once; beyond that they wait their turn, first come first served. A call
// leaves once it is set up (its user says when), so calls that then wait
// for their answer, however long, keep no other call waiting. Safe to use
// from any thread.
class CallGate {
 public:
  explicit CallGate(std::size_t limit) : limit_(limit) {}
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // Takes a place: true when there is one now; otherwise `later` runs once
  // one is free, from the Leave that frees it, on that thread, and must not
  // block. The place is held until a Leave.
  bool Enter(std::function<void()> later);
  // A call that entered is set up.
  void Leave();

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::size_t inside_ = 0;                     // guarded by mutex_
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
};

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_CALL_GATE_H_
