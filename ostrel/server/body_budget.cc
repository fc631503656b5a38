/*
 * Keeps BodyBudget's accounting under one mutex: entries keyed by ever-growing ids, an ordered set
 * of waiting ids whose first element is the oldest waiter, and the totals held overall and by
 * waiters. Reserve, Trim and Close change one entry and then call Admit, which collects the
 * callbacks of the waiters it lets through. Run invokes them only after the lock is released, so a
 * callback may call back into the budget.
 */
#include "server/body_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace ostrel::server {

std::shared_ptr<BodyBudget> BodyBudget::Make(std::uint64_t limit) {
  return std::shared_ptr<BodyBudget>(new BodyBudget(limit));
}

BodyBudget::Share BodyBudget::Open() {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{});
  return Share(shared_from_this(), id);
}

std::uint64_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t BodyBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

bool BodyBudget::Reserve(std::uint64_t id, std::uint64_t bytes, std::function<void()> granted) {
  bool admitted = false;
  std::vector<std::function<void()>> others;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_.at(id);
    // A reservation never shrinks a share: asking for no more than is held succeeds at once and
    // keeps the larger amount.
    if (bytes <= entry.held) return true;
    entry.wanted = bytes;
    entry.granted = std::move(granted);
    waiting_.insert(id);
    waiting_held_ += entry.held;
    // Example: with limit 100, another share holding 60 and this one asking 50 from 0, the total
    // would be 110, and the 60 held outside waiters can still come back. So this share waits and
    // false is returned; when the other share closes, the Admit there lets it in.
    others = Admit(id, admitted);
  }
  Run(std::move(others));
  return admitted;
}

void BodyBudget::Trim(std::uint64_t id, std::uint64_t bytes) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_.at(id);
    if (entry.held <= bytes) return;
    held_ -= entry.held - bytes;
    if (waiting_.count(id)) waiting_held_ -= entry.held - bytes;
    entry.held = bytes;
    bool unused;
    // Id 0 is never handed out, so the callback of every share admitted here is returned for Run.
    granted = Admit(0, unused);
  }
  Run(std::move(granted));
}

void BodyBudget::Close(std::uint64_t id) {
  std::vector<std::function<void()>> granted;
  std::function<void()> own;  // let go of after the lock
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    held_ -= it->second.held;
    if (waiting_.erase(id)) waiting_held_ -= it->second.held;
    own = std::move(it->second.granted);
    entries_.erase(it);
    bool unused;
    granted = Admit(0, unused);
  }
  Run(std::move(granted));
}

std::uint64_t BodyBudget::Held(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return entries_.at(id).held;
}

std::vector<std::function<void()>> BodyBudget::Admit(std::uint64_t self, bool& admitted_self) {
  std::vector<std::function<void()>> go_on;
  while (!waiting_.empty()) {
    const std::uint64_t id = *waiting_.begin();
    Entry& entry = entries_.at(id);
    const std::uint64_t more = entry.wanted - entry.held;
    const bool fits = held_ + more <= limit_;
    // Example: with limit 100 and one share holding 60 that waits for 120, held_ and waiting_held_
    // are both 60. It is admitted and held_ becomes 120.
    const bool stuck = held_ == waiting_held_;  // nothing held will come back by itself
    // Admission stops at the first waiter that may not go, so a younger waiter that would fit
    // stays behind it.
    if (!fits && !stuck) break;
    waiting_.erase(waiting_.begin());
    waiting_held_ -= entry.held;
    held_ += more;
    peak_ = std::max(peak_, held_);
    entry.held = entry.wanted;
    auto granted = std::exchange(entry.granted, nullptr);
    if (id == self) {
      admitted_self = true;
    } else {
      go_on.push_back(std::move(granted));
    }
  }
  return go_on;
}

void BodyBudget::Run(std::vector<std::function<void()>> granted) {
  for (auto& g : granted) g();
}

BodyBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), id_(std::exchange(other.id_, 0)) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->Close(id_);
    budget_ = std::move(other.budget_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

BodyBudget::Share::~Share() {
  if (budget_) budget_->Close(id_);
}

bool BodyBudget::Share::Reserve(std::uint64_t bytes, std::function<void()> granted) {
  return budget_->Reserve(id_, bytes, std::move(granted));
}

void BodyBudget::Share::Trim(std::uint64_t bytes) { budget_->Trim(id_, bytes); }

std::uint64_t BodyBudget::Share::held() const { return budget_ ? budget_->Held(id_) : 0; }

}  // namespace ostrel::server
