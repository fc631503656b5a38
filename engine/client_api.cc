/*
 * Wraps the engine behind OpenVPNClient through a private State, which is also the Session that a
 * Driver reports back to. evaluateConfig parses and approves a profile and keeps it, together with
 * the config. connect then runs the driver on the calling thread until the run ends. While it
 * runs, other threads may call stop, reconnect, ready, awaitReady, connectionInfo and statistics,
 * which share mu_, the condition variable and atomic counters with the driver's callbacks. A
 * DriverFactory installed through ScopedDriverFactory replaces the default driver for every client
 * constructed while it is installed.
 */
#include "openvpn/client_api.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "openvpn/engine/deadline.h"
#include "openvpn/engine/driver.h"
#include "profile/profile_policy.h"

namespace openvpn {
namespace engine {
namespace {

// Empty means the real driver.
DriverFactory& installedFactory() {
  static DriverFactory factory;
  return factory;
}

// The daemon settings reach only the default driver; an installed factory is called without them.
std::unique_ptr<Driver> newDriver(DaemonSettingsOrRefusal daemon) {
  const DriverFactory& factory = installedFactory();
  return factory ? factory() : makeDefaultDriver(std::move(daemon));
}

// The counter an event of this name counts, if any.
std::optional<int> counterForEvent(const std::string& name) {
  // Built once, on first use: the keys are every counter's own name, plus two event names mapped
  // onto reconnect and pause counts. The keys are views of counterName's static names.
  static const std::unordered_map<std::string_view, int> byName = [] {
    std::unordered_map<std::string_view, int> map;
    for (int i = 0; i < kCounterCount; ++i) map.emplace(counterName(i), i);
    map.emplace("RECONNECTING", static_cast<int>(Counter::N_RECONNECT));
    map.emplace("PAUSE", static_cast<int>(Counter::N_PAUSE));
    return map;
  }();
  auto it = byName.find(name);
  // Counters below SUCCESS are never counted from events, even when an event bears their name.
  if (it == byName.end() || it->second < static_cast<int>(Counter::SUCCESS)) return std::nullopt;
  return it->second;
}

// The text of the CONNECTED event, e.g. "user=alice serverHost=vpn.example serverPort=1194 ...".
std::string describe(const ClientAPI::ConnectionInfo& c) {
  return "user=" + c.user + " serverHost=" + c.serverHost + " serverPort=" + c.serverPort +
         " serverProto=" + c.serverProto + " serverIp=" + c.serverIp + " vpnIp4=" + c.vpnIp4 +
         " vpnIp6=" + c.vpnIp6 + " gateway4=" + c.gateway4 + " gateway6=" + c.gateway6 +
         " clientIp=" + c.clientIp + " tunName=" + c.tunName;
}

}  // namespace

// Swaps this factory in and keeps the one it replaces; the destructor puts that one back, so
// nested scopes unwind in reverse order.
ScopedDriverFactory::ScopedDriverFactory(DriverFactory factory)
    : previous_(std::exchange(installedFactory(), std::move(factory))) {}

ScopedDriverFactory::~ScopedDriverFactory() { installedFactory() = std::move(previous_); }

}  // namespace engine

namespace ClientAPI {

// One per client; its driver is fixed at construction, and the same object serves as the Session
// for that driver's whole run.
class OpenVPNClient::State final : public engine::Session {
 public:
  State(OpenVPNClient& client, std::unique_ptr<engine::Driver> driver)
      : client_(client), driver_(std::move(driver)) {}

  EvalVerdict evaluate(const Config& config) {
    EvalVerdict verdict;
    // Approval runs only on a profile that parsed; either step's error becomes the verdict's
    // message. A profile with "dev tun" but no remote line gives device "tun" and an error.
    auto parsed = engine::parseProfile(config.profile).and_then(engine::approveProfile);
    if (!parsed) {
      verdict.error = true;
      verdict.message = parsed.error();
    } else {
      if (const engine::Directive* dev = parsed->find("dev"); dev && !dev->args.empty()) {
        verdict.device = dev->args[0];
      }
      verdict.servers = parsed->servers();
      if (verdict.servers.empty()) {
        verdict.error = true;
        verdict.message = "profile names no server (no remote line)";
      }
    }
    // A connect that has begun reads the kept settings without a lock.
    if (attached_.load()) return verdict;
    // The config is kept even on error; the profile is reset so that a later connect reports this
    // evaluation's message as a CONFIG_ERROR.
    config_ = config;
    if (verdict.error) {
      profile_.reset();
      evalError_ = verdict.message;
    } else {
      profile_ = std::move(*parsed);
      evalError_.clear();
    }
    return verdict;
  }

  ConnectResult connect() {
    // The first connect may still be running: leave its state alone.
    if (attached_.exchange(true)) {
      return {true, "CLIENT_STATE_ERROR", "client state can be attached only once"};
    }
    if (!profile_) {
      // Marks the run finished, so that awaitReady returns false at once rather than waiting out
      // its timeout.
      finish();
      return {true, "CONFIG_ERROR", evalError_.empty() ? "no configuration was evaluated" : evalError_};
    }
    // Marks the end of the connect also when the driver throws.
    struct Finish {
      State* state;
      ~Finish() { state->finish(); }
    } finishGuard{this};
    {
      std::lock_guard lock(mu_);
      running_ = true;
    }
    for (const std::string& warning : profile_->ignored) log(warning);
    // Blocks until the driver's run ends; its result is the connect's result.
    return driver_->run(*this);
  }

  void stop() {
    // A stop that comes before the driver is ready is dropped, not queued.
    if (ready()) driver_->stop();
  }

  void reconnect(int seconds) {
    {
      std::lock_guard lock(mu_);
      // connection_ is never cleared, so once a connection has been reported, reconnects pass this
      // check for as long as the connect runs.
      if (!ready_ || !running_ || !connection_) return;
    }
    driver_->reconnect(seconds);
  }

  bool ready() const {
    std::lock_guard lock(mu_);
    return ready_;
  }

  bool awaitReady(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Returns false both on timeout and when the connect ended without ever becoming ready.
    changed_.wait_until(lock, engine::deadlineAfter(timeout), [this] { return ready_ || finished_; });
    return ready_;
  }

  ConnectionInfo connectionInfo() const {
    std::shared_ptr<const ConnectionInfo> current;
    {
      std::lock_guard lock(mu_);
      current = connection_;
    }
    // The record is copied outside the lock; the shared pointer keeps it alive even if
    // reportConnected replaces it meanwhile.
    return current ? *current : ConnectionInfo{};
  }

  std::vector<int64_t> statistics() const {
    std::vector<int64_t> values(engine::kCounterCount, 0);
    // All zeros until ready, even if the driver has already set counters.
    if (!ready()) return values;
    for (size_t i = 0; i < values.size(); ++i) values[i] = counters_[i].load();
    return values;
  }

  // Session
  using engine::Session::emit;
  const Config& config() const override { return config_; }
  const engine::Profile& profile() const override { return *profile_; }

  void emit(const Event& event) override {
    // INFO events are dropped before they are counted when the config does not ask for them.
    if (event.name == "INFO" && !config_.info) return;
    if (auto counter = engine::counterForEvent(event.name)) {
      counters_[static_cast<size_t>(*counter)].fetch_add(1);
    }
    client_.event(event);
  }

  void log(std::string text) override {
    // Every record ends in exactly one added newline at most: "up" becomes "up\n", and empty text
    // becomes "\n".
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    client_.log(LogRecord{std::move(text)});
  }

  void reportConnected(ConnectionInfo info) override {
    info.defined = true;
    std::string text = engine::describe(info);
    {
      std::lock_guard lock(mu_);
      // Readers that already hold the previous record keep it; the new one is swapped in under
      // mu_.
      connection_ = std::make_shared<const ConnectionInfo>(std::move(info));
    }
    // Emitted after mu_ is released, since the host's event handler may call ready or
    // connectionInfo, which take mu_.
    emit(engine::EventType::CONNECTED, std::move(text));
  }

  void setCounter(engine::Counter counter, int64_t value) override {
    counters_[static_cast<size_t>(counter)].store(value);
  }
  void addCounter(engine::Counter counter, int64_t delta) override {
    counters_[static_cast<size_t>(counter)].fetch_add(delta);
  }

  void markReady() override {
    std::lock_guard lock(mu_);
    ready_ = true;
    // Wakes every awaitReady waiter.
    changed_.notify_all();
  }

  bool protectSocket(int socket, const std::string& remote, bool ipv6) override {
    return client_.socketProtect(socket, remote, ipv6);
  }
  bool pauseOnConnectionTimeout() override { return client_.pauseOnConnectionTimeout(); }
  void externalPkiCertRequest(ExternalPkiCertRequest& request) override {
    client_.externalPkiCertRequest(request);
  }
  void externalPkiSignRequest(ExternalPkiSignRequest& request) override {
    client_.externalPkiSignRequest(request);
  }

 private:
  // Called once per connect: by the guard after the driver returns, or directly when there was no
  // profile.
  void finish() {
    std::lock_guard lock(mu_);
    running_ = false;
    finished_ = true;
    changed_.notify_all();
  }

  OpenVPNClient& client_;
  const std::unique_ptr<engine::Driver> driver_;

  // Written by evaluate() before connect(), read on the connect thread.
  Config config_;
  std::optional<engine::Profile> profile_;
  std::string evalError_;

  // Set by the first connect; makes evaluate stop replacing config_ and profile_.
  std::atomic<bool> attached_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool ready_ = false;                                // guarded by mu_
  bool running_ = false;                              // guarded by mu_: connect() is inside the driver
  bool finished_ = false;                             // guarded by mu_: a connect() has returned
  std::shared_ptr<const ConnectionInfo> connection_;  // guarded by mu_; the record is immutable
  // Written by the driver's thread and read by statistics on any thread, each value independently.
  std::array<std::atomic<int64_t>, engine::kCounterCount> counters_{};
};

OpenVPNClient::OpenVPNClient(engine::DaemonSettingsOrRefusal daemon)
    : state_(std::make_unique<State>(*this, engine::newDriver(std::move(daemon)))) {}

OpenVPNClient::~OpenVPNClient() = default;

EvalVerdict OpenVPNClient::evaluateConfig(const Config& config) { return state_->evaluate(config); }
ConnectResult OpenVPNClient::connect() { return state_->connect(); }
void OpenVPNClient::stop() { state_->stop(); }
void OpenVPNClient::reconnect(int seconds) { state_->reconnect(seconds); }
bool OpenVPNClient::ready() const { return state_->ready(); }
bool OpenVPNClient::awaitReady(std::chrono::milliseconds timeout) const {
  return state_->awaitReady(timeout);
}
ConnectionInfo OpenVPNClient::connectionInfo() const { return state_->connectionInfo(); }
std::vector<int64_t> OpenVPNClient::statistics() const { return state_->statistics(); }
int OpenVPNClient::counterCount() { return engine::kCounterCount; }
std::string OpenVPNClient::counterName(int index) { return std::string(engine::counterName(index)); }
// The default lets every socket through unprotected.
bool OpenVPNClient::socketProtect(int, const std::string&, bool) { return true; }

}  // namespace ClientAPI
}  // namespace openvpn
