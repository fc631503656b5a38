/*
 * Gives quorvel::Client its bodies: each public call forwards to a ClientImpl built from the same
 * config, whose class is hidden from the library's exported symbols. The public header only
 * forward-declares ClientImpl, so engine and gRPC types stay out of it.
 */
#include "quorvel/client.h"

#include "client_impl.h"

namespace quorvel {

// Adds nothing but its destructor; kept out of the library's interface.
class __attribute__((visibility("hidden"))) Client::ClientImpl final
    : public ::quorvel::impl::QuorvelClientImpl {
 public:
  using QuorvelClientImpl::QuorvelClientImpl;
  ~ClientImpl() override = default;
};

// Building impl creates the backend channel and the loggers. If either throws, the exception
// leaves this constructor and no Client exists.
Client::Client(const ClientConfig& config) : config(config), impl(std::make_unique<ClientImpl>(config)) {}

// Defined here, where ClientImpl is complete, so the unique_ptr can destroy it.
Client::~Client() = default;

status Client::Login(const std::string& identifier, const std::string& token,
                     const std::optional<std::string>& totp, const std::vector<std::string>& extraArgs) {
  return impl->login(identifier, token, totp, extraArgs);
}

// Wait is the tunnel run itself and blocks the calling thread until the run ends.
status Client::Wait() { return impl->runVPNRoutine(); }
status Client::Logout() { return impl->Logout(); }
status Client::Reconnect() { return impl->Reconnect(); }
bool Client::Connected() const { return impl->Connected(); }
std::string Client::CurrentState() const { return impl->CurrentState(); }
UserSummary Client::GetUserDesc() const { return impl->GetUserDesc(); }
std::map<std::string, int64_t> Client::GetStats() const { return impl->GetStats(); }
TunnelInfo Client::GetTunnelInfo() const { return impl->GetTunnelInfo(); }

}  // namespace quorvel
