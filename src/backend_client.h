// quorvel::grpcClient::client: the three backend calls a login makes, each
// a blocking call through the client's stub with its own deadline, its
// outcome turned into a Result.
#ifndef QUORVEL_SRC_BACKEND_CLIENT_H_
#define QUORVEL_SRC_BACKEND_CLIENT_H_

#include <grpcpp/channel.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/protocol.h"
#include "result.h"

namespace quorvel::grpcClient {

class client {
 public:
  // What one login sends.
  struct LoginMaterials {
    std::string identifier;
    std::string token;                // replaced by its digest for auth type DEFAULT
    std::optional<std::string> totp;  // present only when the caller gave one
    int32_t rpcTimeoutMs = 5000;      // deadline of GetServiceDesc and SDKAuth
    std::vector<std::string> extraArgs;
  };

  // What a successful authentication returns.
  struct SDKAuthResult {
    rpc::sdk::ClientToken clientToken;
    rpc::sdk::UserDesc userDesc;
  };

  // What a successful login keeps.
  struct VPNConfigResult {
    bool valid = false;
    rpc::sdk::UserDesc userDesc;
    rpc::sdk::ConfigResponse configResponse;
  };

  // Makes the stub, which keeps the only lasting reference to `channel`.
  explicit client(const std::shared_ptr<grpc::Channel>& channel);

 protected:
  // GetServiceDesc within material.rpcTimeoutMs: the reply, or
  // kServiceDescFailed with the call's error; a standard exception becomes
  // kInternalVpnError.
  Result<rpc::sdk::ServiceDesc> getServiceDesc(const LoginMaterials& material);
  // SDKAuth within material.rpcTimeoutMs: the trusted token and user
  // description, kLoginFailed with the call's error, or the backend's refusal
  // code; a standard exception becomes kInternalVpnError.
  Result<SDKAuthResult> callSDKAuth(const LoginMaterials& material);
  // RequireConfig within 3 s: the reply, kConfigFailed with the call's error,
  // or the backend's refusal code with "bad config". Catches nothing.
  Result<rpc::sdk::ConfigResponse> callRequireConfig(const rpc::sdk::ClientToken& token);

  static rpc::sdk::AuthRequest buildAuthRequest(const LoginMaterials& material);

 private:
  std::unique_ptr<rpc::sdk::QuorvelSDKService::Stub> stub;
};

}  // namespace quorvel::grpcClient

#endif  // QUORVEL_SRC_BACKEND_CLIENT_H_
