// A client for engine tests: records its callbacks, checks that they come on
// the connect thread, and runs connect() on a thread of its own.
#ifndef QUORVEL_TESTS_ENGINE_TEST_CLIENT_H_
#define QUORVEL_TESTS_ENGINE_TEST_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "openvpn/client_api.h"

namespace quorvel::test {

using namespace std::chrono_literals;

// A profile the engine accepts.
inline const char kProfile[] =
    "client\n"
    "dev tun\n"
    "<connection>\n"
    "remote vpn.example.net 1194 udp\n"
    "</connection>\n";

inline openvpn::ClientAPI::ConnectionInfo connectionTo(const std::string& host) {
  openvpn::ClientAPI::ConnectionInfo info;
  info.user = "alice";
  info.serverHost = host;
  info.serverPort = "1194";
  info.serverProto = "UDPv4";
  info.serverIp = "192.0.2.10";
  info.vpnIp4 = "10.8.0.2";
  info.vpnIp6 = "fd00::2";
  info.gateway4 = "10.8.0.1";
  info.gateway6 = "fd00::1";
  info.clientIp = "198.51.100.7";
  info.tunName = "tun0";
  return info;
}

class TestClient : public openvpn::ClientAPI::OpenVPNClient {
 public:
  // Called on the connect thread for every event, after it was recorded.
  std::function<void(const openvpn::ClientAPI::Event&)> onEvent;
  bool pauseAnswer = false;

  openvpn::ClientAPI::EvalVerdict evaluate(const std::string& profile = kProfile,
                                           bool info = false) {
    openvpn::ClientAPI::Config config;
    config.profile = profile;
    config.info = info;
    return evaluateConfig(config);
  }

  // Runs connect() on the calling thread, which callbacks must come on.
  openvpn::ClientAPI::ConnectResult run() {
    {
      std::lock_guard lock(mu_);
      connectThread_ = std::this_thread::get_id();
    }
    return connect();
  }

  // Runs run() on a new thread.
  std::future<openvpn::ClientAPI::ConnectResult> start() {
    return std::async(std::launch::async, [this] { return run(); });
  }

  std::vector<openvpn::ClientAPI::Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(e.name);
    return names;
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Waits until an event called `name` has been delivered.
  bool awaitEvent(const std::string& name, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    return delivered_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.name == name) return true;
      }
      return false;
    });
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
  void event(const openvpn::ClientAPI::Event& event) override {
    checkThread();
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
      delivered_.notify_all();
    }
    if (onEvent) onEvent(event);
  }
  void log(const openvpn::ClientAPI::LogRecord& record) override {
    checkThread();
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

  mutable std::mutex mu_;
  mutable std::condition_variable delivered_;
  std::thread::id connectThread_;
  std::vector<openvpn::ClientAPI::Event> events_;
  std::vector<std::string> logs_;
  int stray_ = 0;
};

// The result of `run`, or a failure result when it has not ended in time.
inline openvpn::ClientAPI::ConnectResult resultOf(
    std::future<openvpn::ClientAPI::ConnectResult>& run, std::chrono::milliseconds timeout = 10s) {
  if (run.wait_for(timeout) != std::future_status::ready) {
    return {true, "TEST_TIMEOUT", "connect() did not return in time"};
  }
  return run.get();
}

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_ENGINE_TEST_CLIENT_H_
