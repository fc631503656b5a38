// quorvel::Client: logs a user in against the backend and runs the VPN
// tunnel in the calling thread while other threads stop, reconnect and query
// it.
//
//   quorvel::ClientConfig config;
//   config.remote = "backend.example.com:443";
//   quorvel::Client client(config);
//   quorvel::status s = client.Login(user, token, std::nullopt, {});
//
// A client must outlive every call into it; it must not be destroyed while
// another thread is inside one of its operations.
#ifndef QUORVEL_CLIENT_H_
#define QUORVEL_CLIENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/export.h"
#include "quorvel/status.h"

namespace quorvel {

// Material of the mutual-TLS channel to the backend.
struct BackendTLS {
  std::string rootCerts;           // PEM: CA certificate(s) that verify the backend
  std::string certChain;           // PEM: client certificate chain
  std::string privateKey;          // PEM: the client's private key
  std::string targetNameOverride;  // name the backend's certificate must carry
};

struct ClientConfig {
  std::string remote;           // gRPC target of the backend, e.g. "host:port"
  bool exitOnError = false;     // an error event of the tunnel ends the run
  bool disableLogging = false;  // switches the SDK's own logger off, for every client
  uint64_t delaySeconds = 0;    // pause after each of a login's first two steps
  // Absent: the installation's settings file supplies the material.
  std::optional<BackendTLS> tls;
};

// The account data of the last successful login.
struct UserSummary {
  std::string serviceGroup;
  int64_t accountExpiredAfterSeconds = 0;
  int64_t passwordExpiredAfterSeconds = 0;
};

// How the tunnel is connected: the engine's latest connection report.
struct TunnelInfo {
  bool defined = false;  // false until the run's first connection; then the strings are set
  std::string user;
  std::string serverHost;
  std::string serverPort;
  std::string serverProto;
  std::string serverIP;
  std::string vpnIP4;
  std::string vpnIP6;
  std::string gateway4;
  std::string gateway6;
  std::string clientIP;
  std::string tunName;
  std::string dns1;  // always empty
  std::string dns2;  // always empty
};

class QUORVEL_SDK2_EXPORT Client {
 public:
  // Makes the backend channel (it connects at the first login) and sets up
  // the loggers. Throws std::runtime_error when `config` has no TLS block and
  // the installation's settings cannot supply one, and the logging library's
  // error when "sdk2.log" in the working directory cannot be opened.
  explicit Client(const ClientConfig& config);
  // Stops no tunnel: stop it and let Wait() return first.
  virtual ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the backend how it authenticates, authenticates the user and fetches
  // the VPN configuration, in the calling thread. Code 0 on success; else the
  // first failure. At most five extra arguments are sent.
  status Login(const std::string& identifier, const std::string& token,
               const std::optional<std::string>& totp, const std::vector<std::string>& extraArgs);

  // Builds the OpenVPN profile from the last login's configuration and runs
  // the tunnel in the calling thread until it ends: after Logout(), a fatal
  // event, or a failure. A client runs its tunnel once. {1210, ...} unless
  // the client is logged in; {1208, ...} when the tunnel failed. After a
  // Logout() that came between the login and the run, it starts no tunnel
  // and returns success at once.
  status Wait();

  // From another thread: asks a running tunnel to stop (waiting, if needed,
  // until its set-up accepts the request) and returns; Wait() returns on its
  // own thread. Between a successful login and the run, also just as
  // another thread enters Wait(), the request is remembered until the next
  // login, and the run ends before it begins. Always succeeds.
  status Logout();
  // From another thread: makes a connected tunnel connect anew after one
  // second; {1210, ...} unless the tunnel runs and has connected.
  status Reconnect();

  // True from the run's first connection until the run ends or Logout()
  // stops it, also while the tunnel reconnects in between (then the last
  // connection's details still stand); false before the first connection
  // and after the run. It does not tell whether the tunnel is up right now:
  // CurrentState() names the last event ("CONNECTED", "RECONNECTING", ...).
  bool Connected() const;
  // The name of the last tunnel event; "undefined" before the first.
  std::string CurrentState() const;
  // The account data of the last successful login; empty before one.
  UserSummary GetUserDesc() const;
  // The engine's 76 counters by name while Connected() is true; empty
  // otherwise.
  std::map<std::string, int64_t> GetStats() const;
  // The latest connection of the client's run, kept after the run ends.
  TunnelInfo GetTunnelInfo() const;

 private:
  class ClientImpl;

  ClientConfig config;
  std::unique_ptr<ClientImpl> impl;
};

}  // namespace quorvel

#endif  // QUORVEL_CLIENT_H_
