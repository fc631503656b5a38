// The scripted driver: a driver for tests that plays a list of steps instead
// of carrying a tunnel. Linked by tests only.
//
//   using namespace openvpn::engine;
//   ScopedScript engine(Script()
//                           .ready()
//                           .event(EventType::CONNECTING)
//                           .connected(info)
//                           .waitForStop());
//   MyClient client;  // constructed while `engine` lives: plays the script
//   client.evaluateConfig(config);
//   std::thread stopper([&] {
//     engine.trace()->awaitWaiting(5s);  // CONNECTING and CONNECTED delivered
//     client.stop();                     // DISCONNECTED, then connect() returns
//   });
//   ClientAPI::ConnectResult result = client.connect();  // success
//   stopper.join();
//   EXPECT_EQ(engine.trace()->stopRequests(), 1);
//
// The client applies the engine's rules exactly as with the real driver:
// stop() and reconnect() reach the script only after its ready() step,
// reconnect() only once a connection was reported and while connect() runs,
// a client connects once, and every step is played on the connect thread.
//
// Stopping. Once a stop reaches the driver, the script gives up at its next
// step boundary (a pause or wait in progress ends at once) and plays its stop
// steps instead: by default a DISCONNECTED event, after which connect()
// returns success. onStop() replaces them.
//
// Reconnecting. Reconnect requests queue until the script is in a wait step.
// waitForStop() plays the reconnect steps for each request and waits again;
// waitForReconnect() takes one request and goes on with the script, which
// then states the reconnection itself. The default reconnect steps are a
// RECONNECTING event, a pause of the requested seconds and the latest
// connection reported again (CONNECTED); onReconnect() replaces them.
//
// A script that runs out of steps ends with success.
#ifndef OPENVPN_ENGINE_SCRIPTED_H_
#define OPENVPN_ENGINE_SCRIPTED_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "openvpn/client_api.h"
#include "openvpn/engine/driver.h"

namespace openvpn::engine {

class ScriptedDriver;

// One session, stated as steps. Each builder call appends a step and returns
// the script, so steps chain in the order they are played.
class Script {
 public:
  struct Step;  // one step; its forms are the driver's business

  Script();
  ~Script();
  Script(const Script&);
  Script& operator=(const Script&);
  Script(Script&&) noexcept;
  Script& operator=(Script&&) noexcept;

  // Delivers `event` as it is: any name, flags and info text.
  Script& event(ClientAPI::Event event);
  // Delivers the event table's event of `type` (name and flags) with `info`.
  Script& event(EventType type, std::string info = {});
  // Delivers a log line (the client adds the final newline when missing).
  Script& log(std::string text);
  // Reports a connection: it becomes the connection information, and
  // CONNECTED is delivered with its values as info text.
  Script& connected(ClientAPI::ConnectionInfo info);
  // Sets one counter (statistics show it once the client is ready).
  Script& counter(Counter counter, int64_t value);
  // Sleeps `delay`, then reaches the ready point. A script without this step
  // never becomes ready, so stop() and reconnect() never reach it.
  Script& ready(std::chrono::milliseconds delay = {});
  // Sleeps `duration`; a stop ends the pause early (except in stop steps).
  Script& pause(std::chrono::milliseconds duration);
  // Waits until stopped; meanwhile plays the reconnect steps per request.
  Script& waitForStop();
  // Waits until a reconnect is requested, then goes on with the next step.
  Script& waitForReconnect();

  // Asks the client's callbacks; the answers show in the trace.
  Script& askPauseOnConnectionTimeout();
  Script& askCertificate(std::string alias);
  Script& askSignature(std::string alias, std::string data, std::string algorithm);
  Script& askSocketProtect(int socket, std::string remote, bool ipv6);

  // Ends connect() with success, with a failure result, or with `exception`
  // thrown out of it (any copyable exception type, e.g. openvpn::Exception).
  Script& succeed();
  Script& fail(std::string status, std::string message);
  Script& raise(std::exception_ptr exception);
  template <class E>
  Script& raise(E exception) {
    return raise(std::make_exception_ptr(std::move(exception)));
  }

  // Replaces the steps played once stopped, or per reconnect request, with
  // the steps of `steps` (its own stop and reconnect steps are not used).
  Script& onStop(Script steps);
  Script& onReconnect(Script steps);

 private:
  friend class ScriptedDriver;
  Script& add(Step step);

  std::vector<Step> steps_;
  std::vector<Step> stopSteps_;
  std::vector<Step> reconnectSteps_;
};

// What a scripted driver saw and answered. Thread-safe; the driver updates it
// while the test reads it.
class ScriptTrace {
 public:
  bool started() const;   // connect() has handed the run to the driver
  bool finished() const;  // the driver's run has ended (returned or thrown)
  // The settings the run was given (default-constructed before it starts).
  ClientAPI::Config config() const;

  // Requests that reached the driver (the client filters them first).
  int stopRequests() const;
  std::vector<int> reconnectRequests() const;  // their delays in seconds

  // The client's answers to the ask*() steps, in order.
  std::vector<bool> pauseAnswers() const;
  std::vector<ClientAPI::ExternalPkiCertRequest> certificateRequests() const;
  std::vector<ClientAPI::ExternalPkiSignRequest> signatureRequests() const;
  std::vector<bool> socketProtectAnswers() const;

  // Waits until the script is blocked in a wait step with no request left to
  // handle, so that a test can act on a quiet tunnel; false on time-out or
  // when the run ends first.
  bool awaitWaiting(std::chrono::milliseconds timeout) const;
  // Waits until the run has ended; false on time-out.
  bool awaitFinished(std::chrono::milliseconds timeout) const;

 private:
  friend class ScriptedDriver;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool started_ = false;
  bool finished_ = false;
  bool waiting_ = false;
  bool stopped_ = false;
  ClientAPI::Config config_;
  int stopRequests_ = 0;
  std::vector<int> reconnectRequests_;
  std::deque<int> pendingReconnects_;
  std::vector<bool> pauseAnswers_;
  std::vector<ClientAPI::ExternalPkiCertRequest> certificateRequests_;
  std::vector<ClientAPI::ExternalPkiSignRequest> signatureRequests_;
  std::vector<bool> socketProtectAnswers_;
};

// Installs scripted drivers for the clients constructed while it lives, on
// top of ScopedDriverFactory (same rule: install before clients are
// constructed concurrently). The n-th client constructed plays scripts[n],
// later clients the last script again; each client plays its own copy.
class ScopedScript {
 public:
  explicit ScopedScript(Script script);
  explicit ScopedScript(std::vector<Script> scripts);
  ~ScopedScript();
  ScopedScript(const ScopedScript&) = delete;
  ScopedScript& operator=(const ScopedScript&) = delete;

  // Thread-safe. The trace of the driver of the `index`-th client
  // constructed (from 0), or null when fewer clients were constructed.
  std::shared_ptr<const ScriptTrace> trace(size_t index = 0) const;
  // Thread-safe. How many clients took a driver from here.
  size_t clientCount() const;

 private:
  struct Drivers;
  std::shared_ptr<Drivers> drivers_;
  ScopedDriverFactory factory_;
};

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_SCRIPTED_H_
