/*
 * Plays a Script as a Driver: run() walks the main steps on the calling thread, handing each one
 * to a perform() overload through std::visit, and switches to the stop steps once a stop is seen.
 * The shared ScriptTrace holds the observable state under its mutex: the stop and reconnect
 * requests from other threads, the session's answers, and the flags that awaitWaiting and
 * awaitFinished block on through its condition variable. ScopedScript makes one driver per client,
 * giving each client the script at its index or else the last script, and keeps every trace for
 * inspection.
 */
#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "openvpn/engine/deadline.h"
#include "steps.h"

namespace openvpn::engine {

// Plays a script on the connect thread. stop() and reconnect() only record
// the request and wake the player; the player never holds the trace's lock
// while it calls the session, so both may come from inside a callback.
class ScriptedDriver final : public Driver {
 public:
  ScriptedDriver(Script script, std::shared_ptr<ScriptTrace> trace)
      : script_(std::move(script)), trace_(std::move(trace)) {}

  ClientAPI::ConnectResult run(Session& session) override {
    {
      std::lock_guard lock(trace_->mu_);
      trace_->started_ = true;
      trace_->config_ = session.config();
    }
    // Marks the end of the run also when a step throws.
    struct Finish {
      ScriptTrace& trace;
      // Clearing waiting_ keeps awaitWaiting from treating a finished run as one that is waiting.
      ~Finish() {
        std::lock_guard lock(trace.mu_);
        trace.finished_ = true;
        trace.waiting_ = false;
        trace.changed_.notify_all();
      }
    } finish{*trace_};

    session_ = &session;
    // The stop steps play only after kStopped, never after an End step or a thrown exception.
    Outcome outcome = play(script_.steps_, /*stoppable=*/true);
    if (outcome == Outcome::kStopped) outcome = play(script_.stopSteps_, /*stoppable=*/false);
    // Only an End step's result is returned; running out of steps yields a default result. For
    // example, stop steps that end with succeed() make run() return that End's result.
    return outcome == Outcome::kEnded ? result_ : ClientAPI::ConnectResult{};
  }

  // Every call is counted, and stopped_ stays set, so a single stop ends every later stoppable
  // wait and sleep.
  void stop() override {
    std::lock_guard lock(trace_->mu_);
    ++trace_->stopRequests_;
    trace_->stopped_ = true;
    trace_->changed_.notify_all();
  }

  // reconnectRequests_ is the permanent record; pendingReconnects_ is the queue that awaitRequest
  // drains front first.
  void reconnect(int seconds) override {
    std::lock_guard lock(trace_->mu_);
    trace_->reconnectRequests_.push_back(seconds);
    trace_->pendingReconnects_.push_back(seconds);
    trace_->changed_.notify_all();
  }

 private:
  enum class Outcome {
    kNext,     // go on with the next step
    kEnded,    // an ending step set result_
    kStopped,  // a stop arrived: the stop steps take over
  };

  // Plays `steps` in order. Stoppable steps give up at a step boundary once
  // stopped; the stop steps themselves play to their end.
  Outcome play(const std::vector<Script::Step>& steps, bool stoppable) {
    for (const Script::Step& step : steps) {
      // A step already under way finishes before the stop is noticed; the check after the loop
      // turns a stop during the last step into kStopped.
      if (stoppable && stopped()) return Outcome::kStopped;
      Outcome outcome =
          std::visit([&](const auto& action) { return perform(action, stoppable); }, step.action);
      if (outcome != Outcome::kNext) return outcome;
    }
    return stoppable && stopped() ? Outcome::kStopped : Outcome::kNext;
  }

  Outcome perform(const step::Emit& s, bool) {
    session_->emit(s.event);
    return Outcome::kNext;
  }
  Outcome perform(const step::Log& s, bool) {
    session_->log(s.text);
    return Outcome::kNext;
  }
  Outcome perform(const step::Connected& s, bool) {
    lastConnection_ = s.info;
    session_->reportConnected(s.info);
    return Outcome::kNext;
  }
  Outcome perform(const step::SetCounter& s, bool) {
    session_->setCounter(s.counter, s.value);
    return Outcome::kNext;
  }
  Outcome perform(const step::Ready& s, bool) {
    // Nothing can interrupt this sleep: stops reach the driver only later.
    std::this_thread::sleep_for(s.delay);
    session_->markReady();
    return Outcome::kNext;
  }
  Outcome perform(const step::Pause& s, bool stoppable) {
    sleep(s.duration, stoppable);
    return Outcome::kNext;
  }
  Outcome perform(const step::ReconnectDelay&, bool stoppable) {
    // Uses the seconds of the request most recently taken by awaitRequest, or 0 if none was taken.
    sleep(std::chrono::seconds(reconnectSeconds_), stoppable);
    return Outcome::kNext;
  }
  Outcome perform(const step::Reconnected&, bool) {
    if (lastConnection_) session_->reportConnected(*lastConnection_);
    return Outcome::kNext;
  }
  Outcome perform(const step::WaitForStop&, bool stoppable) {
    // Each reconnect request replays the reconnect steps and then waits again. In the stop steps
    // stopped_ is already set, so awaitRequest returns false at once and the step yields kNext.
    while (awaitRequest()) {
      Outcome outcome = play(script_.reconnectSteps_, stoppable);
      if (outcome != Outcome::kNext) return outcome;
    }
    return stoppable ? Outcome::kStopped : Outcome::kNext;
  }
  Outcome perform(const step::WaitForReconnect&, bool stoppable) {
    // One request is enough to go on; inside the stop steps a stop simply moves to the next step.
    if (awaitRequest() || !stoppable) return Outcome::kNext;
    return Outcome::kStopped;
  }
  Outcome perform(const step::AskPause&, bool) {
    bool answer = session_->pauseOnConnectionTimeout();
    record(trace_->pauseAnswers_, answer);
    return Outcome::kNext;
  }
  Outcome perform(const step::AskCertificate& s, bool) {
    ClientAPI::ExternalPkiCertRequest request;
    request.alias = s.alias;
    session_->externalPkiCertRequest(request);
    record(trace_->certificateRequests_, std::move(request));
    return Outcome::kNext;
  }
  Outcome perform(const step::AskSignature& s, bool) {
    ClientAPI::ExternalPkiSignRequest request;
    request.alias = s.alias;
    request.data = s.data;
    request.algorithm = s.algorithm;
    session_->externalPkiSignRequest(request);
    record(trace_->signatureRequests_, std::move(request));
    return Outcome::kNext;
  }
  Outcome perform(const step::AskSocketProtect& s, bool) {
    bool answer = session_->protectSocket(s.socket, s.remote, s.ipv6);
    record(trace_->socketProtectAnswers_, answer);
    return Outcome::kNext;
  }
  Outcome perform(const step::End& s, bool) {
    result_ = s.result;
    return Outcome::kEnded;
  }
  // The exception leaves run() after Finish has marked the run finished.
  Outcome perform(const step::Raise& s, bool) { std::rethrow_exception(s.exception); }

  bool stopped() const {
    std::lock_guard lock(trace_->mu_);
    return trace_->stopped_;
  }

  // Sleeps `duration`, ending early on a stop when `stoppable`.
  void sleep(std::chrono::steady_clock::duration duration, bool stoppable) {
    std::unique_lock lock(trace_->mu_);
    // Rounded up, so a 1.5 s duration waits 1500 ms and a sub-millisecond one still waits 1 ms.
    auto deadline = deadlineAfter(std::chrono::ceil<std::chrono::milliseconds>(duration));
    // When not stoppable the predicate stays false and the full duration passes; a stop that came
    // earlier ends a stoppable sleep at once.
    trace_->changed_.wait_until(lock, deadline, [&] { return stoppable && trace_->stopped_; });
  }

  // Blocks until stopped (false) or a reconnect is requested (true; the
  // request is taken and its delay kept for the reconnect steps).
  bool awaitRequest() {
    std::unique_lock lock(trace_->mu_);
    trace_->waiting_ = true;
    // Announcing waiting_ lets awaitWaiting see the player blocked with nothing queued.
    trace_->changed_.notify_all();
    trace_->changed_.wait(lock, [&] { return trace_->stopped_ || !trace_->pendingReconnects_.empty(); });
    trace_->waiting_ = false;
    // A stop takes precedence over pending reconnects, which stay queued.
    if (trace_->stopped_) return false;
    reconnectSeconds_ = trace_->pendingReconnects_.front();
    trace_->pendingReconnects_.pop_front();
    return true;
  }

  template <class T, class V>
  void record(std::vector<T>& answers, V&& answer) {
    std::lock_guard lock(trace_->mu_);
    answers.push_back(std::forward<V>(answer));
  }

  const Script script_;
  const std::shared_ptr<ScriptTrace> trace_;

  // The run's own state, on the connect thread only.
  Session* session_ = nullptr;
  ClientAPI::ConnectResult result_;
  // Set by each Connected step and replayed by Reconnected; before any Connected, Reconnected
  // reports nothing.
  std::optional<ClientAPI::ConnectionInfo> lastConnection_;
  int reconnectSeconds_ = 0;
};

bool ScriptTrace::started() const {
  std::lock_guard lock(mu_);
  return started_;
}
bool ScriptTrace::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}
ClientAPI::Config ScriptTrace::config() const {
  std::lock_guard lock(mu_);
  return config_;
}
int ScriptTrace::stopRequests() const {
  std::lock_guard lock(mu_);
  return stopRequests_;
}
std::vector<int> ScriptTrace::reconnectRequests() const {
  std::lock_guard lock(mu_);
  return reconnectRequests_;
}
std::vector<bool> ScriptTrace::pauseAnswers() const {
  std::lock_guard lock(mu_);
  return pauseAnswers_;
}
std::vector<ClientAPI::ExternalPkiCertRequest> ScriptTrace::certificateRequests() const {
  std::lock_guard lock(mu_);
  return certificateRequests_;
}
std::vector<ClientAPI::ExternalPkiSignRequest> ScriptTrace::signatureRequests() const {
  std::lock_guard lock(mu_);
  return signatureRequests_;
}
std::vector<bool> ScriptTrace::socketProtectAnswers() const {
  std::lock_guard lock(mu_);
  return socketProtectAnswers_;
}

bool ScriptTrace::awaitWaiting(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Quiet means the player sits in awaitRequest with nothing queued and no stop, so the next
  // request is the next thing it acts on; a finished run ends the wait, yet the result is then
  // false.
  auto quiet = [this] { return waiting_ && pendingReconnects_.empty() && !stopped_; };
  changed_.wait_until(lock, deadlineAfter(timeout), [&] { return quiet() || finished_; });
  return quiet();
}

bool ScriptTrace::awaitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadlineAfter(timeout), [this] { return finished_; });
}

struct ScopedScript::Drivers {
  explicit Drivers(std::vector<Script> list)
      : scripts(list.empty() ? std::vector<Script>(1) : std::move(list)) {}

  const std::vector<Script> scripts;
  std::mutex mu;
  std::vector<std::shared_ptr<ScriptTrace>> traces;  // guarded by mu

  std::unique_ptr<Driver> make() {
    auto trace = std::make_shared<ScriptTrace>();
    std::lock_guard lock(mu);
    // The client's index is the count of traces so far, capped at the last script: with two
    // scripts the third and every later client get the second.
    const Script& script = scripts[std::min(traces.size(), scripts.size() - 1)];
    traces.push_back(trace);
    return std::make_unique<ScriptedDriver>(script, std::move(trace));
  }
};

ScopedScript::ScopedScript(Script script) : ScopedScript(std::vector<Script>{std::move(script)}) {}

ScopedScript::ScopedScript(std::vector<Script> scripts)
    : drivers_(std::make_shared<Drivers>(std::move(scripts))),
      factory_([drivers = drivers_] { return drivers->make(); }) {}

ScopedScript::~ScopedScript() = default;

std::shared_ptr<const ScriptTrace> ScopedScript::trace(size_t index) const {
  std::lock_guard lock(drivers_->mu);
  // Returns nullptr for an index no client has reached yet.
  return index < drivers_->traces.size() ? drivers_->traces[index] : nullptr;
}

size_t ScopedScript::clientCount() const {
  std::lock_guard lock(drivers_->mu);
  return drivers_->traces.size();
}

}  // namespace openvpn::engine
