// quorvel::impl::QuorvelClientImpl: the tunnel engine's client and the
// backend client in one object. It runs the login chain, answers the
// engine's callbacks and holds the state that the host's threads share.
#ifndef QUORVEL_SRC_CLIENT_IMPL_H_
#define QUORVEL_SRC_CLIENT_IMPL_H_

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend_client.h"
#include "openvpn/client_api.h"
#include "quorvel/client.h"
#include "result.h"

namespace quorvel::impl {

class QuorvelClientImpl : private openvpn::ClientAPI::OpenVPNClient, private grpcClient::client {
 public:
  using LoginMaterials = grpcClient::client::LoginMaterials;
  using SDKAuthResult = grpcClient::client::SDKAuthResult;
  using VPNConfigResult = grpcClient::client::VPNConfigResult;

  explicit QuorvelClientImpl(const ClientConfig& config);
  ~QuorvelClientImpl() override;

  // The login chain: service information, pause, authentication, pause,
  // configuration. Keeps the result and enters "login_done" on success;
  // leaves "void" and the previous result otherwise.
  status login(const std::string& identifier, const std::string& token,
               const std::optional<std::string>& totp, const std::vector<std::string>& extraArgs);

  // The tunnel run, on the calling thread.
  status runVPNRoutine();
  // Stop and reconnect, from other threads.
  status Logout();
  status Reconnect();

  bool Connected() const;
  std::string CurrentState() const;
  UserSummary GetUserDesc() const;
  std::map<std::string, int64_t> GetStats() const;
  TunnelInfo GetTunnelInfo() const;

 private:
  // Login steps.
  Result<LoginMaterials> fetchServiceInfo(LoginMaterials& material);
  // Pauses now (when `seconds` is not 0) and returns a step that hands its
  // value on.
  template <typename T>
  std::function<Result<T>(const T&)> delay(uint64_t seconds);
  static std::function<Result<SDKAuthResult>(const LoginMaterials&)> sdkAuth(QuorvelClientImpl* self);
  static std::function<Result<VPNConfigResult>(const SDKAuthResult&)> fetchVPNConfig(QuorvelClientImpl* self);

  // Evaluates a copy of `config` with the INFO pass-through switched on and
  // returns the routine that connects and maps the run's end to a status.
  std::function<status()> createVPNRoutine(const openvpn::ClientAPI::Config& config);
  // The engine's connection report while a run is in progress and has
  // connected.
  std::optional<openvpn::ClientAPI::ConnectionInfo> currentConnection() const;
  // Waits for the engine's ready point; false when the run ended first.
  bool awaitEngineReady() const;
  // The run's end when a stop came before it began: no tunnel, success.
  status endBeforeTheRun();
  // Keeps {kInternalVpnError, event name, event info} as the run's result
  // and stops the tunnel.
  void handleFatalEvent(const openvpn::ClientAPI::Event& event);

  // Tunnel engine callbacks, on the tunnel's thread.
  bool pauseOnConnectionTimeout() override;
  void event(const openvpn::ClientAPI::Event& event) override;
  void log(const openvpn::ClientAPI::LogRecord& record) override;
  void externalPkiCertRequest(openvpn::ClientAPI::ExternalPkiCertRequest& request) override;
  void externalPkiSignRequest(openvpn::ClientAPI::ExternalPkiSignRequest& request) override;

  std::shared_ptr<spdlog::logger> logger;
  std::string remote;
  bool exitOnError;
  bool disableLogging;
  uint64_t delaySeconds;
  std::optional<BackendTLS> tls;

  // Guards loginResult and lastEventName, held only while they are copied
  // in or out.
  mutable std::mutex stateLock;
  VPNConfigResult loginResult;
  std::string lastEventName;
  std::optional<status> fatalStatus;  // tunnel thread only
  bool fatalHandled = false;          // tunnel thread only: this run has handled one
  std::atomic<int32_t> runState;
  // A stop request found "login_done": the run ends before it begins. Set
  // by Logout, cleared by the next login; see Logout for its ordering.
  std::atomic<bool> stopBeforeRun{false};
};

}  // namespace quorvel::impl

#endif  // QUORVEL_SRC_CLIENT_IMPL_H_
