#include "client_impl.h"

#include "backend_channel.h"
#include "logging.h"
#include "status_text.h"

namespace quorvel::impl {

QuorvelClientImpl::QuorvelClientImpl(const ClientConfig& config)
    : grpcClient::client(MakeBackendChannel(config.remote, config.tls)),
      logger(initLoggers()),
      remote(config.remote),
      exitOnError(config.exitOnError),
      disableLogging(config.disableLogging),
      delaySeconds(config.delaySeconds),
      tls(config.tls),
      lastEventName("undefined"),
      runState(kVoid) {
  // The logger is shared by every client: this silences all of them.
  if (disableLogging) logger->set_level(spdlog::level::off);
  logger->info("create vpn client with config [remote: {}]", remote);
}

QuorvelClientImpl::~QuorvelClientImpl() = default;

UserSummary QuorvelClientImpl::GetUserDesc() const {
  UserSummary summary;
  std::lock_guard lock(stateLock);
  if (loginResult.valid) {
    summary.serviceGroup = loginResult.userDesc.service_group();
    summary.accountExpiredAfterSeconds = loginResult.userDesc.account_expired_after_seconds();
    summary.passwordExpiredAfterSeconds = loginResult.userDesc.password_expired_after_seconds();
  }
  return summary;
}

bool QuorvelClientImpl::pauseOnConnectionTimeout() { return false; }

void QuorvelClientImpl::event(const openvpn::ClientAPI::Event& event) {
  std::lock_guard lock(stateLock);
  lastEventName = event.name;
}

void QuorvelClientImpl::log(const openvpn::ClientAPI::LogRecord& record) { logEngineLine(record.text); }

// The profiles carry an inline certificate and key: nothing to answer.
void QuorvelClientImpl::externalPkiCertRequest(openvpn::ClientAPI::ExternalPkiCertRequest&) {}
void QuorvelClientImpl::externalPkiSignRequest(openvpn::ClientAPI::ExternalPkiSignRequest&) {}

}  // namespace quorvel::impl
