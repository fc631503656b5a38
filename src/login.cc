// The login chain of QuorvelClientImpl.
#include <fmt/format.h>
#include <time.h>

#include <cerrno>

#include "backend_channel.h"
#include "client_impl.h"
#include "status_text.h"
#include "token_digest.h"

namespace quorvel::impl {
namespace {

namespace sdk = rpc::sdk;

// Stands for a given TOTP code in the log: reveals neither code nor length.
constexpr const char* kTotpMask = "hidden";

// Sleeps the full count despite signals. nanosleep writes the time left into `remaining`, and the
// loop resumes with it. Any error other than EINTR ends the pause early.
void sleepSeconds(int64_t seconds) {
  timespec remaining{static_cast<time_t>(seconds), 0};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

status QuorvelClientImpl::login(const std::string& identifier, const std::string& token,
                                const std::optional<std::string>& totp,
                                const std::vector<std::string>& extraArgs) {
  // The chain runs inside a lambda so that every failure, including the running-state check,
  // reaches the single failure log below.
  Result<VPNConfigResult> result = [&]() -> Result<VPNConfigResult> {
    // A login would move a running tunnel out of the states in which it can
    // still be stopped.
    if (int32_t state = runState.load(); isRunning(state)) return failure(wrongStateStatus(state));
    // Checking the level first means the settings file is read only when debug lines would be
    // written.
    if (logger->should_log(spdlog::level::debug)) {
      logger->debug("server override <{}>", installationTargetName());
    }
    // rpcTimeoutMs keeps its 5000 ms default. fetchServiceInfo may overwrite material.token in
    // place before authentication.
    LoginMaterials material{.identifier = identifier, .token = token, .totp = totp, .extraArgs = extraArgs};
    Result<LoginMaterials> serviceInfo = fetchServiceInfo(material);
    auto firstPause = delay<LoginMaterials>(delaySeconds);
    // delay sleeps when it is called, not when its step runs, so the first pause follows
    // fetchServiceInfo even when that failed. and_then then skips sdkAuth and passes the first
    // error on unchanged.
    Result<SDKAuthResult> auth = serviceInfo.and_then(firstPause).and_then(sdkAuth(this));
    // Likewise, the second pause happens after authentication whatever its outcome, and before the
    // configuration request.
    auto secondPause = delay<SDKAuthResult>(delaySeconds);
    return auth.and_then(secondPause).and_then(fetchVPNConfig(this));
  }();

  if (!result) {
    const status& failed = result.error();
    logger->info("login failed with code {}, error message \"{}\", details \"{}\"", failed.code,
                 failed.message, failed.details);
    return failed;
  }

  {
    // All three fields are copied under stateLock so the getters' threads never see a half-updated
    // result.
    std::lock_guard lock(stateLock);
    loginResult.valid = result->valid;
    loginResult.userDesc = result->userDesc;
    loginResult.configResponse = result->configResponse;
  }
  const sdk::UserDesc& user = result->userDesc;
  logger->info(
      "SDK authentication succeed, user <{}>, service group <{}>, account exp seconds {}, password "
      "exp seconds {}",
      identifier, user.service_group(), user.account_expired_after_seconds(),
      user.password_expired_after_seconds());
  const auto& servers = result->configResponse.config().server();
  logger->info("available servers <{}>", fmt::join(servers.begin(), servers.end(), ", "));
  // runState becomes kLoginDone only after loginResult has been stored.
  runState.store(kLoginDone);
  return makeStatus(kSuccess);
}

// Clears the remembered stop and the run state, then rejects an empty token or identifier with
// kLoginFailed before any RPC is made.
Result<QuorvelClientImpl::LoginMaterials> QuorvelClientImpl::fetchServiceInfo(LoginMaterials& material) {
  // A login forgets a stop that was remembered for the run of the last one.
  stopBeforeRun.store(false);
  runState.store(kVoid);
  if (int32_t state = runState.load(); state != kVoid) return failure(wrongStateStatus(state));
  if (material.token.empty()) return failure(status(kLoginFailed, "missing auth token", ""));
  if (material.identifier.empty()) {
    return failure(status(kLoginFailed, "missing user identifier", ""));
  }

  logger->info("fetch service info from {}", remote);
  Result<sdk::ServiceDesc> desc = getServiceDesc(material);
  if (!desc) return failure(desc.error());
  logger->info("auth type <{}>, totp enabled <{}>", sdk::AuthType_Name(desc->auth_type()),
               desc->totp_enabled());

  // Under DEFAULT the token sent is hexLower(sha1Digest(token)). sdkAuth's log line digests this
  // value again, so it shows a digest of the digest.
  if (desc->auth_type() == sdk::DEFAULT) material.token = hexLower(sha1Digest(material.token));
  // kNeedTotp is returned only after the backend has said TOTP is enabled, and before any
  // authentication attempt.
  if (desc->totp_enabled() && !material.totp) return failure(makeStatus(kNeedTotp));
  return material;
}

template <typename T>
std::function<Result<T>(const T&)> QuorvelClientImpl::delay(uint64_t seconds) {
  // The log line appears for every nonzero count, including counts that skip the pause below.
  if (seconds != 0) logger->info("delay executing {} seconds", seconds);
  // Counts of 2^63 and more read as negative: logged, but no pause.
  if (static_cast<int64_t>(seconds) > 0) sleepSeconds(static_cast<int64_t>(seconds));
  return [](const T& value) -> Result<T> { return value; };
}

std::function<Result<QuorvelClientImpl::SDKAuthResult>(const QuorvelClientImpl::LoginMaterials&)>
QuorvelClientImpl::sdkAuth(QuorvelClientImpl* self) {
  // The step keeps a raw pointer to the client, so it must run while the client lives; login runs
  // it within the same call.
  return [self](const LoginMaterials& material) -> Result<SDKAuthResult> {
    // The log shows only a digest of the token as sent, and never the code.
    self->logger->info(
        "login request id <{}>, hashed token <{}>, extra argc <{}>, totp token <{}>, rpc timeout "
        "<{}>",
        material.identifier, hexLower(sha1Digest(material.token)), material.extraArgs.size(),
        material.totp ? kTotpMask : "not_enabled", material.rpcTimeoutMs);
    return self->callSDKAuth(material);
  };
}

std::function<Result<QuorvelClientImpl::VPNConfigResult>(const QuorvelClientImpl::SDKAuthResult&)>
QuorvelClientImpl::fetchVPNConfig(QuorvelClientImpl* self) {
  // loginResult.valid can become true only through the result built here.
  return [self](const SDKAuthResult& auth) -> Result<VPNConfigResult> {
    self->logger->info("require vpn configs");
    Result<sdk::ConfigResponse> reply = self->callRequireConfig(auth.clientToken);
    if (!reply) return failure(reply.error());
    VPNConfigResult result;
    result.valid = true;
    result.userDesc = auth.userDesc;
    // The reply is moved out, since its Result is discarded when this step returns.
    result.configResponse = std::move(*reply);
    return result;
  };
}

}  // namespace quorvel::impl
