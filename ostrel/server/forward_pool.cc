#include "server/forward_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::server {

using Clock = std::chrono::steady_clock;

struct ForwardPool::State {
  struct Running {
    Clock::time_point started;
    bool counted = true;
  };
  using RunningList = std::list<Running>;

  // A thread without a job, waiting to be handed one.
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;
    RunningList::iterator running;
  };

  State(std::size_t limit, Clock::duration young) : limit(limit), young(young) {}

  // Takes the jobs that have run for `young` out of the count.
  void Age(Clock::time_point now) {
    while (!counted.empty() && counted.front().started + young <= now) {
      counted.front().counted = false;
      aged.splice(aged.end(), counted, counted.begin());
    }
  }

  bool MayStart() const { return !waiting.empty() && counted.size() < limit; }

  // The next waiting job, counted from now.
  std::function<void()> Start(RunningList::iterator& running) {
    std::function<void()> job = std::move(waiting.front());
    waiting.pop_front();
    running = counted.insert(counted.end(), Running{Clock::now()});
    return job;
  }

  // Hands waiting jobs to idle threads, the most recently idle first (its
  // stack and caches are still warm), for as long as they may start. While
  // jobs still wait, the thread on top of the idle stack watches the clock
  // for a running job to age; with no idle thread, threads are started for
  // the jobs that may start, or one to watch.
  void Dispatch() {
    Age(Clock::now());
    while (MayStart() && !idle.empty()) {
      Idle* thread = idle.back();
      idle.pop_back();
      thread->job = Start(thread->running);
      thread->wake.notify_one();
    }
    if (waiting.empty()) return;
    if (!idle.empty()) {
      idle.back()->wake.notify_one();
      return;
    }
    const std::size_t startable = std::min(waiting.size(), limit - std::min(limit, counted.size()));
    while (starting < std::max<std::size_t>(startable, 1)) {
      try {
        std::thread(Work, self.lock()).detach();
      } catch (const std::system_error&) {
        return;  // no thread now: the jobs wait for a running one to finish
      }
      ++starting;
    }
  }

  const std::size_t limit;
  const Clock::duration young;
  std::weak_ptr<State> self;
  std::mutex mutex;
  std::deque<std::function<void()>> waiting;
  RunningList counted;       // running and young, oldest first
  RunningList aged;          // running for longer
  std::vector<Idle*> idle;   // most recently idle last
  std::size_t starting = 0;  // threads started that have not yet looked for work
  bool closing = false;
};

ForwardPool::ForwardPool(std::size_t limit, Clock::duration young)
    : state_(std::make_shared<State>(limit, young)) {
  state_->self = state_;
}

ForwardPool::~ForwardPool() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  dropped.swap(state_->waiting);
  for (State::Idle* thread : state_->idle) thread->wake.notify_one();
}

void ForwardPool::Run(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  state_->waiting.push_back(std::move(job));
  state_->Dispatch();
}

void ForwardPool::Work(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  --state->starting;
  State::Idle me;
  for (;;) {
    std::function<void()> job;
    State::RunningList::iterator running;
    state->Age(Clock::now());
    if (state->MayStart()) {
      job = state->Start(running);
    } else {
      if (state->closing || state->idle.size() >= state->limit) return;
      state->idle.push_back(&me);
      while (!me.job && !state->closing) {
        const bool watching = !state->waiting.empty() && state->idle.back() == &me && !state->counted.empty();
        if (watching) {
          me.wake.wait_until(lock, state->counted.front().started + state->young);
          if (!me.job) state->Dispatch();
        } else {
          me.wake.wait(lock);
        }
      }
      if (!me.job) {
        std::erase(state->idle, &me);
        return;
      }
      job = std::exchange(me.job, nullptr);
      running = me.running;
    }
    if (!state->waiting.empty()) state->Dispatch();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes now, not under the lock
    lock.lock();
    (running->counted ? state->counted : state->aged).erase(running);
  }
}

}  // namespace ostrel::server
