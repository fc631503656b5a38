// Test host pieces for the tunnel engine: a client that records what the
// engine delivers, connect() on a thread of its own, and profiles laid out
// the way the SDK builds them.
#ifndef QUORVEL_TESTS_DAEMON_TUNNEL_CLIENT_H_
#define QUORVEL_TESTS_DAEMON_TUNNEL_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "openvpn/client_api.h"

namespace quorvel::testing {

using openvpn::ClientAPI::ConnectResult;
using openvpn::ClientAPI::Event;

class RecordingClient : public openvpn::ClientAPI::OpenVPNClient {
 public:
  explicit RecordingClient(bool pauseOnTimeout = false) : pauseOnTimeout_(pauseOnTimeout) {}

  bool pauseOnConnectionTimeout() override { return pauseOnTimeout_; }
  void event(const Event& event) override {
    std::fprintf(stderr, "[event] %s %s\n", event.name.c_str(), event.info.c_str());
    std::lock_guard lock(mu_);
    events_.push_back(event);
    changed_.notify_all();
  }
  void log(const openvpn::ClientAPI::LogRecord& record) override {
    std::fprintf(stderr, "[log] %s", record.text.c_str());
    std::lock_guard lock(mu_);
    log_ += record.text;
  }
  void externalPkiCertRequest(openvpn::ClientAPI::ExternalPkiCertRequest&) override {}
  void externalPkiSignRequest(openvpn::ClientAPI::ExternalPkiSignRequest&) override {}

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
  bool waitFor(const std::string& name, size_t times, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return countLocked(name) >= times; });
  }
  std::string logText() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  int64_t counter(const std::string& name) const {
    std::vector<int64_t> values = statistics();
    for (int i = 0; i < counterCount(); ++i) {
      if (counterName(i) == name) return values[static_cast<size_t>(i)];
    }
    return -1;
  }

 private:
  size_t countLocked(const std::string& name) const {
    size_t n = 0;
    for (const Event& e : events_) n += e.name == name;
    return n;
  }

  const bool pauseOnTimeout_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::string log_;
};

// connect() on a thread of its own.
class ConnectThread {
 public:
  explicit ConnectThread(openvpn::ClientAPI::OpenVPNClient& client) : client_(client) {
    std::packaged_task<ConnectResult()> task([&client] { return client.connect(); });
    result_ = task.get_future().share();
    thread_ = std::thread(std::move(task));
  }
  ~ConnectThread() {
    if (!returned()) client_.stop();
    thread_.join();
  }
  ConnectThread(const ConnectThread&) = delete;
  ConnectThread& operator=(const ConnectThread&) = delete;

  bool returned() const {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for connect() to return; nothing when it has not within `timeout`.
  std::optional<ConnectResult> wait(std::chrono::milliseconds timeout) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  openvpn::ClientAPI::OpenVPNClient& client_;
  std::shared_future<ConnectResult> result_;
  std::thread thread_;
};

// A profile as the SDK lays it out: client, dev, one connection block per
// server, the three PEM blocks, keepalive, then the extra lines.
inline std::string tunnelProfile(const std::vector<std::string>& servers, const std::string& ca,
                                 const std::string& cert, const std::string& key,
                                 const std::vector<std::string>& extraLines = {}) {
  std::string text = "client\ndev tun\n";
  for (const std::string& server : servers) text += "<connection>\nremote " + server + "\n</connection>\n";
  text += "<ca>\n" + ca + "\n</ca>\n<cert>\n" + cert + "\n</cert>\n<key>\n" + key + "\n</key>\n";
  text += "keepalive 10 60\n";
  for (const std::string& line : extraLines) text += line + "\n";
  return text;
}

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_DAEMON_TUNNEL_CLIENT_H_
