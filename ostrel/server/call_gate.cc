/*
 * Limits how many calls hold a place at once and queues the rest as callbacks. Each Leave with a
 * waiter hands its place straight to the oldest one and runs that callback outside the lock.
 */
#include "server/call_gate.h"

#include <utility>

namespace ostrel::server {

bool CallGate::Enter(std::function<void()> later) {
  std::lock_guard lock(mutex_);
  if (inside_ == limit_) {
    waiting_.push_back(std::move(later));
    return false;
  }
  ++inside_;
  return true;
}

void CallGate::Leave() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --inside_;
      return;
    }
    // The place passes on.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next();
}

}  // namespace ostrel::server
