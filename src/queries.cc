// The read-only queries of QuorvelClientImpl, callable from any thread.
#include "client_impl.h"
#include "status_text.h"

namespace quorvel::impl {

// A connection counts only while the run state is a running one and the engine reports its info as
// defined. If either check fails the result is empty, so Connected and GetStats share one rule for
// being connected.
std::optional<openvpn::ClientAPI::ConnectionInfo> QuorvelClientImpl::currentConnection() const {
  if (!isRunning(runState.load())) return std::nullopt;
  openvpn::ClientAPI::ConnectionInfo info = connectionInfo();
  if (!info.defined) return std::nullopt;
  return info;
}

bool QuorvelClientImpl::Connected() const { return currentConnection().has_value(); }

std::string QuorvelClientImpl::CurrentState() const {
  // The name is copied out under stateLock, because other threads may replace lastEventName.
  std::lock_guard lock(stateLock);
  return lastEventName;
}

UserSummary QuorvelClientImpl::GetUserDesc() const {
  UserSummary summary;
  std::lock_guard lock(stateLock);
  // Before a valid login, the summary keeps its default values.
  if (loginResult.valid) {
    summary.serviceGroup = loginResult.userDesc.service_group();
    summary.accountExpiredAfterSeconds = loginResult.userDesc.account_expired_after_seconds();
    summary.passwordExpiredAfterSeconds = loginResult.userDesc.password_expired_after_seconds();
  }
  return summary;
}

std::map<std::string, int64_t> QuorvelClientImpl::GetStats() const {
  std::map<std::string, int64_t> stats;
  if (!currentConnection()) return stats;
  std::vector<int64_t> values = statistics();
  // Counters are paired with names by index, and the loop stops at the shorter of the engine's
  // counter count and the returned values. With three names and two values, only two entries are
  // made.
  for (int i = 0; i < counterCount() && i < static_cast<int>(values.size()); ++i) {
    stats.emplace(counterName(i), values[static_cast<size_t>(i)]);
  }
  return stats;
}

TunnelInfo QuorvelClientImpl::GetTunnelInfo() const {
  openvpn::ClientAPI::ConnectionInfo info = connectionInfo();
  // Unlike GetStats, this does not look at the run state. It goes by the engine's defined flag
  // alone, and answers an empty record when that flag is false.
  if (!info.defined) return TunnelInfo{};
  TunnelInfo tunnel;
  tunnel.defined = true;
  tunnel.user = info.user;
  tunnel.serverHost = info.serverHost;
  tunnel.serverPort = info.serverPort;
  tunnel.serverProto = info.serverProto;
  tunnel.serverIP = info.serverIp;
  tunnel.vpnIP4 = info.vpnIp4;
  tunnel.vpnIP6 = info.vpnIp6;
  tunnel.gateway4 = info.gateway4;
  tunnel.gateway6 = info.gateway6;
  tunnel.clientIP = info.clientIp;
  tunnel.tunName = info.tunName;
  return tunnel;
}

}  // namespace quorvel::impl
