// An engine client for tests: records every callback, counts callbacks that
// come on another thread than its connect(), answers the engine's questions
// as the test sets them, and runs connect() on a thread of its own.
#ifndef QUORVEL_TESTS_SUPPORT_RECORDING_CLIENT_H_
#define QUORVEL_TESTS_SUPPORT_RECORDING_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection_info.h"
#include "openvpn/client_api.h"

namespace quorvel::testing {

using openvpn::ClientAPI::ConnectResult;
using openvpn::ClientAPI::Event;

// A profile the engine accepts.
inline const char kMinimalProfile[] =
    "client\n"
    "dev tun\n"
    "<connection>\n"
    "remote vpn.example.net 1194 udp\n"
    "</connection>\n";

class RecordingClient : public openvpn::ClientAPI::OpenVPNClient {
 public:
  // `daemon` is what the real driver runs; a scripted driver ignores it.
  explicit RecordingClient(
      openvpn::engine::DaemonSettingsOrRefusal daemon = openvpn::engine::DaemonSettings{})
      : OpenVPNClient(std::move(daemon)) {}
  explicit RecordingClient(const std::string& daemonBinary)
      : RecordingClient(openvpn::engine::DaemonSettings{daemonBinary}) {}

  // Called on the connect thread for every event, after it was recorded.
  std::function<void(const Event&)> onEvent;
  // The answer to the engine's pause-on-connection-timeout question.
  bool pauseAnswer = false;

  openvpn::ClientAPI::EvalVerdict evaluate(const std::string& profile = kMinimalProfile, bool info = false) {
    openvpn::ClientAPI::Config config;
    config.profile = profile;
    config.info = info;
    return evaluateConfig(config);
  }

  // Runs connect() on the calling thread, which the callbacks must come on.
  ConnectResult run() {
    {
      std::lock_guard lock(mu_);
      connectThread_ = std::this_thread::get_id();
    }
    return connect();
  }

  // Runs run() on a new thread.
  std::future<ConnectResult> start() {
    return std::async(std::launch::async, [this] { return run(); });
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const Event& e : events()) names.push_back(e.name);
    return names;
  }
  size_t count(const std::string& name) const {
    std::lock_guard lock(mu_);
    return countLocked(name);
  }
  // The last event called `name`.
  std::optional<Event> last(const std::string& name) const {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->name == name) return *it;
    }
    return std::nullopt;
  }
  // Waits until `name` has been delivered at least `times` times.
  bool waitFor(const std::string& name, size_t times,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return delivered_.wait_for(lock, timeout, [&] { return countLocked(name) >= times; });
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // The value of the counter called `name`, or -1 when there is none.
  int64_t counter(const std::string& name) const {
    std::vector<int64_t> values = statistics();
    for (int i = 0; i < counterCount(); ++i) {
      if (counterName(i) == name) return values[static_cast<size_t>(i)];
    }
    return -1;
  }
  // Callbacks that came on another thread than the one running connect().
  int strayCallbacks() const {
    std::lock_guard lock(mu_);
    return stray_;
  }

  bool pauseOnConnectionTimeout() override {
    checkThread();
    return pauseAnswer;
  }
  void event(const Event& event) override {
    checkThread();
    // Shown in the test's output, where a failing tunnel test is read.
    std::fprintf(stderr, "[event] %s %s\n", event.name.c_str(), event.info.c_str());
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
      delivered_.notify_all();
    }
    if (onEvent) onEvent(event);
  }
  void log(const openvpn::ClientAPI::LogRecord& record) override {
    checkThread();
    std::fprintf(stderr, "[log] %s", record.text.c_str());
    std::lock_guard lock(mu_);
    logs_.push_back(record.text);
  }
  void externalPkiCertRequest(openvpn::ClientAPI::ExternalPkiCertRequest& request) override {
    checkThread();
    request.cert = "cert for " + request.alias;
  }
  void externalPkiSignRequest(openvpn::ClientAPI::ExternalPkiSignRequest& request) override {
    checkThread();
    request.signature = request.algorithm + ":" + request.data;
  }

 private:
  void checkThread() {
    std::lock_guard lock(mu_);
    if (std::this_thread::get_id() != connectThread_) ++stray_;
  }
  size_t countLocked(const std::string& name) const {
    size_t n = 0;
    for (const Event& e : events_) n += e.name == name;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable delivered_;
  std::thread::id connectThread_;
  std::vector<Event> events_;
  std::vector<std::string> logs_;
  int stray_ = 0;
};

// The result of `run`, or a failure result when it has not ended in time.
inline ConnectResult resultOf(std::future<ConnectResult>& run,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  if (run.wait_for(timeout) != std::future_status::ready) {
    return {true, "TEST_TIMEOUT", "connect() did not return in time"};
  }
  return run.get();
}

// The client's run() on a thread of its own, stopped and joined when this
// object goes.
class ConnectThread {
 public:
  // Runs `prepare` on the connect thread first: it may narrow that thread's
  // capabilities, which are the host's to the engine.
  explicit ConnectThread(RecordingClient& client, std::function<void()> prepare = nullptr) : client_(client) {
    std::packaged_task<ConnectResult()> task([&client, prepare = std::move(prepare)] {
      if (prepare) prepare();
      return client.run();
    });
    result_ = task.get_future().share();
    thread_ = std::thread(std::move(task));
  }
  ~ConnectThread() {
    if (!returned()) client_.stop();
    thread_.join();
  }
  ConnectThread(const ConnectThread&) = delete;
  ConnectThread& operator=(const ConnectThread&) = delete;

  bool returned() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Waits for connect() to return; nothing when it has not within `timeout`.
  std::optional<ConnectResult> wait(std::chrono::milliseconds timeout) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  RecordingClient& client_;
  std::shared_future<ConnectResult> result_;
  std::thread thread_;
};

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SUPPORT_RECORDING_CLIENT_H_
