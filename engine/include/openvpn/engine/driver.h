// Drivers: what carries a client's tunnel.
//
// OpenVPNClient enforces the engine's rules (one connect per client, stop and
// reconnect only after the ready point, statistics zero before it) and hands
// the work to a Driver. Each client takes its driver from the process's
// driver factory when it is constructed; the default factory makes the real
// data-plane driver, and tests install another one with ScopedDriverFactory.
#ifndef OPENVPN_ENGINE_DRIVER_H_
#define OPENVPN_ENGINE_DRIVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "openvpn/client_api.h"
#include "openvpn/engine/counters.h"
#include "openvpn/engine/daemon_settings.h"
#include "openvpn/engine/events.h"
#include "openvpn/engine/profile.h"

namespace openvpn::engine {

// The engine's side of one running connect(), handed to Driver::run. Every
// call must come from the connect thread, inside run(); the calls reach the
// client's callbacks synchronously, so a driver must not hold a lock that its
// own stop() or reconnect() takes while it calls them.
class Session {
 public:
  virtual ~Session() = default;

  // The evaluated settings. Their profile text is the caller's as given: a
  // driver hands the tunnel only profile(), what the engine approved of it.
  virtual const ClientAPI::Config& config() const = 0;
  virtual const Profile& profile() const = 0;

  // Delivers an event. INFO events are dropped unless config().info is set.
  // Events that have a counter of the same kind (AUTH_FAILED, RECONNECTING
  // as N_RECONNECT, PAUSE as N_PAUSE, ...) count it.
  virtual void emit(const ClientAPI::Event& event) = 0;
  void emit(EventType type, std::string info = {}) { emit(makeEvent(type, std::move(info))); }

  // Delivers a log line; a newline is added when the text has none.
  virtual void log(std::string text) = 0;

  // Records a connection as the new connection information (with `defined`
  // set) and emits CONNECTED with the connection's values as its info text.
  virtual void reportConnected(ClientAPI::ConnectionInfo info) = 0;

  virtual void setCounter(Counter counter, int64_t value) = 0;
  virtual void addCounter(Counter counter, int64_t delta) = 0;

  // Marks the end of connection set-up: from now on stop() and reconnect()
  // reach the driver.
  virtual void markReady() = 0;

  // Asks the client whether the connect thread may use a socket to `remote`.
  virtual bool protectSocket(int socket, const std::string& remote, bool ipv6) = 0;
  // Asks the client whether to pause after a connection time-out.
  virtual bool pauseOnConnectionTimeout() = 0;
  // Hands an external-PKI request to the client, which fills in its answer.
  virtual void externalPkiCertRequest(ClientAPI::ExternalPkiCertRequest& request) = 0;
  virtual void externalPkiSignRequest(ClientAPI::ExternalPkiSignRequest& request) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;

  // Runs the tunnel on the connect thread until it ends. Runs once per driver.
  virtual ClientAPI::ConnectResult run(Session& session) = 0;

  // Both may be called from any thread once the session has marked itself
  // ready, also while and after run() returns; they must return at once.
  // stop() makes run() return soon; reconnect() drops the connection and
  // connects again after `seconds`, with the events showing it.
  virtual void stop() = 0;
  virtual void reconnect(int seconds) = 0;
};

using DriverFactory = std::function<std::unique_ptr<Driver>()>;

// The real data-plane driver, on the openvpn daemon as `daemon` says.
std::unique_ptr<Driver> makeDefaultDriver(DaemonSettingsOrRefusal daemon);

// Installs `factory` for clients constructed while this object lives, then
// restores the previous factory. Not thread-safe: install it before clients
// are constructed concurrently.
class ScopedDriverFactory {
 public:
  explicit ScopedDriverFactory(DriverFactory factory);
  ~ScopedDriverFactory();
  ScopedDriverFactory(const ScopedDriverFactory&) = delete;
  ScopedDriverFactory& operator=(const ScopedDriverFactory&) = delete;

 private:
  DriverFactory previous_;
};

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_DRIVER_H_
