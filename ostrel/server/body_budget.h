// How much memory the request bodies being read and sent may hold at once.
#ifndef OSTREL_SERVER_BODY_BUDGET_H_
#define OSTREL_SERVER_BODY_BUDGET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace ostrel::server {

// A budget of bytes shared by the bodies held in memory, each through a
// Share that grows before its body does. A share that would take the total
// past the limit waits, so that its connection stops reading until memory
// is given back: backpressure, never a refusal. Waiting shares go on oldest
// first. When everything held belongs to waiting shares, waiting frees
// nothing, so the oldest goes on past the limit: a body larger than the
// budget goes through when it is alone, and bodies that each hold part of
// the budget never wait for each other for ever. The total therefore stays
// within the limit plus at most one body.
//
// Does no I/O. Safe to use from any thread; a share's `granted` runs on the
// thread of the call that gave it room, which may be any, so it should only
// hand the news on.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  class Share;

  static std::shared_ptr<BodyBudget> Make(std::uint64_t limit);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A share holding nothing yet, younger than every other.
  Share Open();

  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const;
  std::uint64_t peak() const;  // the most held at once so far
  std::size_t waiting() const;

 private:
  struct Entry {
    std::uint64_t held = 0;
    std::uint64_t wanted = 0;       // while waiting
    std::function<void()> granted;  // set while waiting
  };

  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}

  bool Reserve(std::uint64_t id, std::uint64_t bytes, std::function<void()> granted);
  void Trim(std::uint64_t id, std::uint64_t bytes);
  void Close(std::uint64_t id);
  std::uint64_t Held(std::uint64_t id) const;
  // Lets waiting shares go on, oldest first, while they may, and hands back
  // their callbacks but `self`'s, to be run once the lock is let go. Sets
  // `admitted_self` when `self` was among them.
  std::vector<std::function<void()>> Admit(std::uint64_t self, bool& admitted_self);
  static void Run(std::vector<std::function<void()>> granted);

  const std::uint64_t limit_;
  mutable std::mutex mutex_;  // guards all that follows
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
  std::uint64_t waiting_held_ = 0;  // of `held_`, what waiting shares hold
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;  // ids grow with age
  std::set<std::uint64_t> waiting_;
};

// What one body holds of its budget. Gives it all back when destroyed.
class BodyBudget::Share {
 public:
  Share() = default;  // of no budget, holding nothing
  Share(Share&& other) noexcept;
  Share& operator=(Share&& other) noexcept;
  ~Share();

  // Makes the share hold `bytes` in all. True when it does now; otherwise
  // the share waits, and `granted` runs once it does, from within whatever
  // call on the budget gave it room. Not while it waits already.
  bool Reserve(std::uint64_t bytes, std::function<void()> granted);
  // Gives back what the share holds beyond `bytes`.
  void Trim(std::uint64_t bytes);

  std::uint64_t held() const;
  // Whether the share is of a budget: not when made by default or moved
  // from.
  bool open() const { return budget_ != nullptr; }

 private:
  friend class BodyBudget;
  Share(std::shared_ptr<BodyBudget> budget, std::uint64_t id) : budget_(std::move(budget)), id_(id) {}

  std::shared_ptr<BodyBudget> budget_;
  std::uint64_t id_ = 0;
};

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_BODY_BUDGET_H_
