/*
 * Makes the client's three blocking backend calls. Each one builds a request, sets an absolute
 * deadline on a fresh ClientContext and calls the stub. A failed transport status becomes that
 * step's SDK code, carrying gRPC's message and details. SDKAuth and RequireConfig also check the
 * backend's own result code in the reply: only kBackendSuccess is accepted, and a zero code counts
 * as a missing one. buildAuthRequest turns the login materials into the authentication request and
 * adds a fixed platform and SDK version.
 */
#include "backend_client.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "quorvel/hardware_info.h"
#include "status_text.h"

namespace quorvel::grpcClient {
namespace {

namespace sdk = rpc::sdk;

// RequireConfig uses this fixed deadline and ignores material.rpcTimeoutMs.
constexpr auto kRequireConfigTimeout = std::chrono::seconds(3);

// The deadline is now plus timeout, taken at this call, so anything done before the RPC counts
// against it. For example, callSDKAuth builds its request after setting a 5000 ms deadline.
void setDeadline(grpc::ClientContext& context, std::chrono::milliseconds timeout) {
  gpr_timespec deadline;
  grpc::Timepoint2Timespec(std::chrono::system_clock::now() + timeout, &deadline);
  context.set_deadline(deadline);
}

// Keeps the caller's SDK code for the failed step and passes gRPC's message and details through
// unchanged.
status callFailure(int32_t code, const grpc::Status& call) {
  return status(code, call.error_message(), call.error_details());
}

}  // namespace

client::client(const std::shared_ptr<grpc::Channel>& channel)
    : stub(sdk::QuorvelSDKService::NewStub(channel)) {}

Result<sdk::ServiceDesc> client::getServiceDesc(const LoginMaterials& material) {
  try {
    sdk::ServiceHello request;
    sdk::ServiceDesc reply;
    grpc::ClientContext context;
    setDeadline(context, std::chrono::milliseconds(material.rpcTimeoutMs));
    grpc::Status call = stub->GetServiceDesc(&context, request, &reply);
    if (!call.ok()) return failure(callFailure(kServiceDescFailed, call));
    return reply;
  } catch (const std::exception& e) {
    return failure(status(kInternalVpnError, e.what(), ""));
  }
}

sdk::AuthRequest client::buildAuthRequest(const LoginMaterials& material) {
  sdk::AuthRequest request;
  request.set_identifier(material.identifier);
  request.set_token(material.token);
  // The totp_auth sub-message is set only when a code was given, so an absent code sends no TOTP
  // field at all.
  if (material.totp) request.mutable_totp_auth()->set_code(*material.totp);
  if (!material.extraArgs.empty()) {
    // ExtraParam has five fields; arguments after the fifth are not sent.
    sdk::ExtraParam* extra = request.mutable_extra_arg();
    std::string* fields[] = {extra->mutable_arg1(), extra->mutable_arg2(), extra->mutable_arg3(),
                             extra->mutable_arg4(), extra->mutable_arg5()};
    // With seven arguments, count is min(7, 5) = 5. With two, only arg1 and arg2 are set and arg3
    // to arg5 stay unset.
    size_t count = std::min(material.extraArgs.size(), std::size(fields));
    for (size_t i = 0; i < count; ++i) *fields[i] = material.extraArgs[i];
  }
  sdk::Platform* platform = request.mutable_platform();
  // Platform and SDK version are constants, not detected at run time; only the hardware
  // description comes from HardwareInfo.
  platform->set_type(sdk::LINUX);
  platform->set_arch(sdk::AMD64);
  platform->set_hardwareinfo(HardwareInfo().description);
  sdk::SDKVersion* version = request.mutable_sdk_version();
  version->set_major(0);
  version->set_minor(0);
  version->set_patch(1);
  version->set_wrapper("raw");
  return request;
}

Result<client::SDKAuthResult> client::callSDKAuth(const LoginMaterials& material) {
  try {
    sdk::AuthResult reply;
    grpc::ClientContext context;
    setDeadline(context, std::chrono::milliseconds(material.rpcTimeoutMs));
    grpc::Status call;
    {
      // The request exists only inside this block, so it is destroyed right after the call while
      // `call` and `reply` remain.
      sdk::AuthRequest request = buildAuthRequest(material);
      call = stub->SDKAuth(&context, request, &reply);
    }
    if (!call.ok()) return failure(callFailure(kLoginFailed, call));
    // On success the trusted token is copied into a fresh ClientToken. userDesc stays
    // default-constructed when the reply has none.
    if (reply.auth_result_code() == kBackendSuccess) {
      SDKAuthResult result;
      result.clientToken.set_trusted_token(reply.trusted_token());
      if (reply.has_user_desc()) result.userDesc = reply.user_desc();
      return result;
    }
    // A reply without a result code is no success either, and must not pass
    // for code 0.
    if (reply.auth_result_code() == kSuccess) {
      return failure(status(kLoginFailed, "backend sent no result code", ""));
    }
    // A refusal keeps the backend's code, and the backend's own text takes precedence over the
    // code's fixed text from makeStatus.
    if (!reply.auth_result_info().empty()) {
      return failure(status(reply.auth_result_code(), reply.auth_result_info(), ""));
    }
    return failure(makeStatus(reply.auth_result_code()));
  } catch (const std::exception& e) {
    return failure(status(kInternalVpnError, e.what(), ""));
  }
}

Result<sdk::ConfigResponse> client::callRequireConfig(const sdk::ClientToken& token) {
  sdk::ConfigRequest request;
  *request.mutable_client_token() = token;
  sdk::ConfigResponse reply;
  grpc::ClientContext context;
  setDeadline(context, kRequireConfigTimeout);
  grpc::Status call = stub->RequireConfig(&context, request, &reply);
  if (!call.ok()) return failure(callFailure(kConfigFailed, call));
  if (reply.status_code() == kBackendSuccess) return reply;
  // This is the same zero-code rule as in callSDKAuth: code 0 is reported as kConfigFailed, not
  // passed through.
  if (reply.status_code() == kSuccess) {
    return failure(status(kConfigFailed, "backend sent no result code", ""));
  }
  // Any other code passes through unchanged, with a generic message, since no text field of the
  // reply is read here.
  return failure(status(reply.status_code(), "bad config", ""));
}

}  // namespace quorvel::grpcClient
