/*
 * Runs a gRPC Route service on a free loopback port. Each Echo call is answered with code 200, the
 * request's url as the message and its body as the body, unless the url is an x/ command that
 * changes, delays, holds or fails the reply. Each call gets a self-owning Call reactor, which
 * stays in live_ until the library reports it done. Any later answer, whether from the timer
 * thread, Meet or a release, goes through AnswerLocked under the service lock, so a finished call
 * is never touched. One timer thread runs delayed answers in deadline order while holding that
 * lock.
 */
#include "echo_server.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ostrel/proto/api.grpc.pb.h"

namespace ostrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Served on the RPC library's callback API: a call that waits (x/delay,
// x/together, x/hang) holds no thread, so a test can keep many waiting.
class EchoServer::Service final : public route::Route::CallbackService {
 public:
  explicit Service(bool keep_received)
      : keep_received_(keep_received), timers_thread_([this] { RunTimers(); }) {}

  // Setting stopping_ under the lock and notifying wakes RunTimers from whichever wait it is in;
  // timers still pending are dropped unanswered.
  ~Service() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    timers_thread_.join();
  }

  grpc::ServerWriteReactor<route::RestResponse>* Echo(grpc::CallbackServerContext*,
                                                      const route::RestRequest* request) override {
    // The Call owns itself; the library hands it back through OnDone, which deletes it.
    auto* call = new Call(*this);
    const std::string& url = request->url();
    route::RestResponse reply;
    reply.set_code(200);
    reply.set_message(url);
    reply.set_body(request->body());
    // The text after a command prefix: "x/delay/300" gives "300".
    const auto argument = [&](std::string_view command) -> std::string { return url.substr(command.size()); };

    // Held to the end, so dispatch and any answer run under the service lock, which is taken
    // before the Call's own lock.
    std::lock_guard lock(mutex_);
    live_.insert(call);
    if (keep_received_) received_.push_back({url, request->body()});
    if (url.starts_with("x/code/")) {
      reply.set_code(std::stoi(argument("x/code/")));
    } else if (url == "x/defaults") {
      reply.Clear();
    } else if (url.starts_with("x/replies/")) {
      std::vector<route::RestResponse> replies;
      // x/replies/3 streams three copies of the reply, with messages "reply 1" to "reply 3", then
      // OK.
      for (int i = 1, count = std::stoi(argument("x/replies/")); i <= count; ++i) {
        reply.set_message("reply " + std::to_string(i));
        replies.push_back(reply);
      }
      call->Answer(std::move(replies), grpc::Status::OK);
      return call;
    } else if (url.starts_with("x/error/")) {
      // The number becomes the status code and the request body its message: x/error/5 with body
      // "no such thing" fails with NotFound.
      call->Answer(
          {}, grpc::Status(static_cast<grpc::StatusCode>(std::stoi(argument("x/error/"))), request->body()));
      return call;
    } else if (url == "x/none") {
      // OK status with no reply message at all.
      call->Answer({}, grpc::Status::OK);
      return call;
    } else if (url == "x/big") {
      // 4 << 20 is 4,194,304 bytes.
      reply.set_body(std::string(4 << 20, 'b'));
    } else if (url == "x/bad-utf8") {
      reply.set_body(
          "a\xFF"
          "b");
    } else if (url.starts_with("x/delay/")) {
      After(std::chrono::milliseconds(std::stoi(argument("x/delay/"))), call, reply);
      return call;
    } else if (url.starts_with("x/together/")) {
      Meet(std::stoi(argument("x/together/")), call, reply);
      return call;
    } else if (url == "x/unknown-field") {
      reply.GetReflection()->MutableUnknownFields(&reply)->AddVarint(7, 1);
    } else if (url == "x/hang") {
      // Parked unanswered until ReleaseHanging or an x/release call; the notify wakes
      // WaitForHanging.
      hanging_.emplace_back(call, reply);
      changed_.notify_all();
      return call;
    } else if (url == "x/release") {
      // The releasing call itself is then answered normally below.
      ReleaseLocked();
    }
    call->Answer({reply}, grpc::Status::OK);
    return call;
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  bool WaitForHanging(int count) {
    std::unique_lock lock(mutex_);
    // False when fewer than count calls are hanging after 60 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return static_cast<int>(hanging_.size()) >= count; });
  }

  int Hanging() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(hanging_.size());
  }

  void ReleaseHanging() {
    std::lock_guard lock(mutex_);
    ReleaseLocked();
  }

 private:
  // One call: its replies, then its status, once it has them. The service
  // answers it only while it is live (under the service's lock, which its
  // end takes too), so never after it is gone.
  class Call final : public grpc::ServerWriteReactor<route::RestResponse> {
   public:
    explicit Call(Service& service) : service_(service) {}

    // Only the first answer counts, so a second answer, such as Meet's 504 fallback or an answer
    // after OnCancel, is dropped.
    void Answer(std::vector<route::RestResponse> replies, grpc::Status status) {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      answered_ = true;
      replies_ = std::move(replies);
      status_ = std::move(status);
      Next();
    }

   private:
    void Next() {
      // One write at a time; OnWriteDone moves to the next, and the status goes after the last.
      if (next_ < replies_.size()) return StartWrite(&replies_[next_++]);
      Finish(status_);
    }

    void OnWriteDone(bool ok) override {
      std::lock_guard lock(mutex_);
      // A failed write, such as a client that left, ends the call without the remaining replies.
      if (!ok) return Finish(grpc::Status::CANCELLED);
      Next();
    }

    void OnCancel() override {
      std::lock_guard lock(mutex_);
      if (std::exchange(answered_, true)) return;  // the writes fail and finish it
      Finish(grpc::Status::CANCELLED);
    }

    void OnDone() override {
      // Leaving live_ under the service lock before deletion keeps AnswerLocked from reaching a
      // freed Call.
      service_.Forget(this);
      delete this;
    }

    Service& service_;
    std::mutex mutex_;
    bool answered_ = false;
    std::vector<route::RestResponse> replies_;
    std::size_t next_ = 0;
    grpc::Status status_;
  };

  void Forget(Call* call) {
    std::lock_guard lock(mutex_);
    live_.erase(call);
    std::erase_if(hanging_, [&](const auto& waiting) { return waiting.first == call; });
    std::erase_if(meeting_, [&](const Meeting& m) { return m.call == call; });
    changed_.notify_all();
  }

  // Answers `call` with `reply` if it is still there.
  void AnswerLocked(Call* call, route::RestResponse reply) {
    if (live_.count(call)) call->Answer({std::move(reply)}, grpc::Status::OK);
  }

  void ReleaseLocked() {
    for (auto& [call, reply] : hanging_) AnswerLocked(call, std::move(reply));
    hanging_.clear();
    changed_.notify_all();
  }

  void After(Clock::duration wait, Call* call, route::RestResponse reply) {
    timers_.emplace(Clock::now() + wait,
                    [this, call, reply = std::move(reply)] { AnswerLocked(call, reply); });
    changed_.notify_all();
  }

  // Answers once `count` calls of this kind have come in all; code 504 when
  // they do not within 30 seconds.
  void Meet(int count, Call* call, route::RestResponse reply) {
    // With x/together/4, the first three calls leave met_ at 1, 2 and 3 and wait; the fourth makes
    // it 4, and all four are answered. Since met_ never drops, a later x/together/N with N not
    // above the running total is answered at once.
    ++met_;
    meeting_.push_back({call, count, reply});
    std::erase_if(meeting_, [&](Meeting& m) {
      if (met_ < m.count) return false;
      AnswerLocked(m.call, std::move(m.reply));
      return true;
    });
    // Every call also gets a 504 timer; if the call was already answered, Answer ignores it.
    reply.set_code(504);
    After(std::chrono::seconds(30), call, std::move(reply));
  }

  void RunTimers() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (timers_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = timers_.begin();
      // The earliest deadline is first in the multimap; a new timer or stop notifies and ends the
      // wait early.
      if (Clock::now() < first->first) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      const auto action = std::move(first->second);
      timers_.erase(first);
      // Runs with the lock held, as AnswerLocked requires.
      action();
    }
  }

  struct Meeting {
    Call* call;
    int count;
    route::RestResponse reply;
  };

  const bool keep_received_;
  mutable std::mutex mutex_;  // guards all that follows
  std::condition_variable changed_;
  bool stopping_ = false;
  std::set<Call*> live_;  // begun and not yet done
  std::vector<Received> received_;
  std::vector<std::pair<Call*, route::RestResponse>> hanging_;
  std::vector<Meeting> meeting_;
  int met_ = 0;  // x/together calls that have come; never decreases
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  std::thread timers_thread_;  // last: it starts once all else is there
};

EchoServer::EchoServer(bool keep_received) : service_(std::make_unique<Service>(keep_received)) {
  grpc::ServerBuilder builder;
  // Port 0 picks a free port, written into port_ once the server starts; port_ stays 0 if binding
  // fails.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  // Takes requests of any size, as the bridge sends them.
  builder.SetMaxReceiveMessageSize(-1);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("echo server did not start");
}

EchoServer::~EchoServer() {
  // Hung calls are answered first; Shutdown with an immediate deadline then cancels whatever calls
  // remain.
  service_->ReleaseHanging();
  server_->Shutdown(std::chrono::system_clock::now());
}

std::vector<EchoServer::Received> EchoServer::received() const { return service_->received(); }

bool EchoServer::WaitForHanging(int count) { return service_->WaitForHanging(count); }

int EchoServer::Hanging() const { return service_->Hanging(); }

void EchoServer::ReleaseHanging() { service_->ReleaseHanging(); }

void EchoServer::Wait() { server_->Wait(); }

}  // namespace ostrel::testing
