#include "client_impl.h"

#include "backend_channel.h"
#include "logging.h"
#include "settings.h"
#include "status_text.h"

namespace quorvel::impl {

QuorvelClientImpl::QuorvelClientImpl(const ClientConfig& config)
    : openvpn::ClientAPI::OpenVPNClient(settings::daemonSettings()),
      grpcClient::client(MakeBackendChannel(config.remote, config.tls)),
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
  if (auto notice = settings::notice(settings::source())) logger->warn("{}", *notice);
  logger->info("create vpn client with config [remote: {}]", remote);
}

QuorvelClientImpl::~QuorvelClientImpl() = default;

bool QuorvelClientImpl::pauseOnConnectionTimeout() { return false; }

void QuorvelClientImpl::event(const openvpn::ClientAPI::Event& event) {
  {
    std::lock_guard lock(stateLock);
    lastEventName = event.name;
  }
  // The engine marks every fatal event as an error too: those end the run
  // here only with exitOnError. The fatal branch serves events that carry
  // the fatal mark alone.
  if (event.error) {
    logger->error("new error event <{}>, info <{}>", event.name, event.info);
    if (!exitOnError) return;
    logger->error("[exit on error] enabled, stop service");
  } else if (event.fatal) {
    logger->error("new fatal event <{}>, info <{}>", event.name, event.info);
  } else {
    logger->info("new event <{}>, info <{}>", event.name, event.info);
    return;
  }
  // Once per run: the first such event decides the run's result.
  if (fatalHandled) return;
  fatalHandled = true;
  handleFatalEvent(event);
}

void QuorvelClientImpl::handleFatalEvent(const openvpn::ClientAPI::Event& event) {
  logger->error("fatal error handler triggered by event <{}>, stopping", event.name);
  fatalStatus = status(kInternalVpnError, event.name, event.info);
  stop();
}

void QuorvelClientImpl::log(const openvpn::ClientAPI::LogRecord& record) { logEngineLine(record.text); }

// The profiles carry an inline certificate and key: nothing to answer.
void QuorvelClientImpl::externalPkiCertRequest(openvpn::ClientAPI::ExternalPkiCertRequest&) {}
void QuorvelClientImpl::externalPkiSignRequest(openvpn::ClientAPI::ExternalPkiSignRequest&) {}

}  // namespace quorvel::impl
