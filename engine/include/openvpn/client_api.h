// The tunnel engine's client interface.
//
// A client object runs at most one tunnel: the caller evaluates a profile,
// then calls connect(), which blocks its thread for the tunnel's whole life
// and delivers every event and log line on that thread. Other threads stop,
// reconnect and query the tunnel through the operations marked thread-safe.
// What actually carries the tunnel is a driver chosen when the client is
// constructed (see openvpn/engine/driver.h).
#ifndef OPENVPN_CLIENT_API_H_
#define OPENVPN_CLIENT_API_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "openvpn/engine/daemon_settings.h"

namespace openvpn {

// The engine's own exception type.
class Exception : public std::exception {
 public:
  explicit Exception(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

namespace ClientAPI {

// Settings of one tunnel. Everything but `profile` has a usable default.
struct Config {
  // The whole OpenVPN profile text.
  std::string profile;
  // Pass the server's "INFO," and "INFO_PRE," messages on as INFO events.
  bool info = false;
  // Selects the Wintun adapter on Windows; nothing on Linux reads it.
  bool wintun = false;
  // Seconds within which the tunnel must connect, or CONNECTION_TIMEOUT ends
  // the run; 0 retries until stopped.
  int connectTimeoutSeconds = 0;
};

// One server the profile names.
struct RemoteEntry {
  std::string host;
  std::string port;      // empty: no line gives one, the daemon's default
  std::string protocol;  // empty: no line gives one, the daemon's default
};

// What evaluateConfig() found in a profile.
struct EvalVerdict {
  bool error = false;
  std::string message;
  std::string device;                // the "dev" value
  std::vector<RemoteEntry> servers;  // in profile order
};

// How connect() ended.
struct ConnectResult {
  bool error = false;
  std::string status;   // short label of the failure, e.g. "CONFIG_ERROR"
  std::string message;  // human-readable cause
};

// One tunnel event; names and flags come from the engine's event table
// (openvpn/engine/events.h).
struct Event {
  bool error = false;
  bool fatal = false;
  std::string name;
  std::string info;
};

// One log line of the engine; the text ends with a newline.
struct LogRecord {
  std::string text;
};

// Details of the latest "CONNECTED" report of the client's run.
struct ConnectionInfo {
  bool defined = false;  // false until the first report; then every field is set
  std::string user;
  std::string serverHost;
  std::string serverPort;
  std::string serverProto;
  std::string serverIp;
  std::string vpnIp4;
  std::string vpnIp6;
  std::string gateway4;
  std::string gateway6;
  std::string clientIp;
  std::string tunName;
};

// External-PKI requests: the client fills in the answer or marks an error.
struct ExternalPkiCertRequest {
  std::string alias;
  std::string cert;             // out: leaf certificate, PEM
  std::string supportingChain;  // out: further certificates, PEM
  bool error = false;           // out
  std::string errorText;        // out
};

struct ExternalPkiSignRequest {
  std::string alias;
  std::string data;  // base64 of what to sign
  std::string algorithm;
  std::string signature;  // out: base64
  bool error = false;     // out
  std::string errorText;  // out
};

// Receives the engine's log lines, on the connect thread.
class LogReceiver {
 public:
  virtual ~LogReceiver() = default;
  virtual void log(const LogRecord& record) = 0;
};

class OpenVPNClient : public LogReceiver {
 public:
  // Creates the client state and takes a driver from the current factory;
  // the real driver runs the openvpn daemon as `daemon` says, or fails every
  // run with its refusal.
  explicit OpenVPNClient(engine::DaemonSettingsOrRefusal daemon);
  ~OpenVPNClient() override;
  OpenVPNClient(const OpenVPNClient&) = delete;
  OpenVPNClient& operator=(const OpenVPNClient&) = delete;

  // Parses `config.profile` and keeps it, with the other settings, for the
  // following connect(). The verdict tells whether the profile is usable;
  // connect() fails with its message when it is not. Once connect() has been
  // called the kept settings stay as they are: a later call only answers.
  EvalVerdict evaluateConfig(const Config& config);

  // Runs the tunnel on the calling thread until it ends. Engine failures come
  // back as a failure result; a driver's exception leaves unchanged. A client
  // object connects at most once: a second call fails at once.
  ConnectResult connect();

  // Thread-safe and idempotent. Ignored before the ready point; afterwards
  // makes a running connect() wind down. Returns at once, also when called
  // from inside event().
  void stop();

  // Thread-safe. When the engine is ready and its running connect() has
  // reported a connection, drops the connection and connects again after
  // `seconds`; otherwise does nothing.
  void reconnect(int seconds);

  // Thread-safe. The ready point is set once, at the end of connection set-up
  // inside connect(), and never cleared.
  bool ready() const;

  // Thread-safe. Waits until the ready point, until a running connect() has
  // returned, or until `timeout` has passed; answers ready().
  bool awaitReady(std::chrono::milliseconds timeout) const;

  // Thread-safe. The latest "CONNECTED" report; kept after a disconnect and
  // replaced by the next report.
  ConnectionInfo connectionInfo() const;

  // Thread-safe. The counters in counterName() order; all 0 before the ready
  // point.
  std::vector<int64_t> statistics() const;
  static int counterCount();
  static std::string counterName(int index);

  // Callbacks, all on the connect thread.
  virtual bool pauseOnConnectionTimeout() = 0;
  virtual void event(const Event& event) = 0;
  virtual void externalPkiCertRequest(ExternalPkiCertRequest& request) = 0;
  virtual void externalPkiSignRequest(ExternalPkiSignRequest& request) = 0;
  // Asked before a socket to the server is used; false refuses it.
  virtual bool socketProtect(int socket, const std::string& remote, bool ipv6);

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace ClientAPI
}  // namespace openvpn

#endif  // OPENVPN_CLIENT_API_H_
