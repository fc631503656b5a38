// The plain functions with C linkage, over the process-wide client.
//
// No exception may leave them: it would end the host process. What a client
// operation or construction throws becomes kInternalVpnError.
#include <memory>
#include <optional>
#include <string>

#include "quorvel/client.h"
#include "quorvel/quorvel.h"
#include "status_text.h"
#include "text_results.h"

namespace quorvel {
namespace {

// The process-wide client: made only by QuorvelLogin, destroyed with the
// library's static objects. Unguarded: the host calls QuorvelLogin only
// while no other plain function runs.
std::unique_ptr<Client> globalClient;

template <typename Operation>
int withClient(Operation&& operation) {
  if (!globalClient) return kWrongClientState;
  try {
    return operation(*globalClient);
  } catch (...) {
    return kInternalVpnError;
  }
}

}  // namespace
}  // namespace quorvel

using quorvel::globalClient;
using quorvel::withClient;

extern "C" int QuorvelLogin(const char* remote, const char* identifier, const char* token, const char* totp) {
  if (!remote || !identifier || !token) return quorvel::kLoginFailed;
  try {
    quorvel::ClientConfig config;
    config.remote = remote;
    // Made before the previous client goes, which stays when this throws.
    auto client = std::make_unique<quorvel::Client>(config);
    globalClient = std::move(client);
    std::optional<std::string> code;
    if (totp) code = totp;
    return globalClient->Login(identifier, token, code, {}).code;
  } catch (...) {
    return quorvel::kInternalVpnError;
  }
}

extern "C" int Wait(void) {
  return withClient([](quorvel::Client& client) { return client.Wait().code; });
}

extern "C" int Stop(void) {
  return withClient([](quorvel::Client& client) { return client.Logout().code; });
}

extern "C" int Reconnect(void) {
  return withClient([](quorvel::Client& client) { return client.Reconnect().code; });
}

extern "C" int Connected(void) {
  int connected = withClient([](quorvel::Client& client) { return client.Connected() ? 1 : 0; });
  return connected == 1 ? 1 : 0;
}

extern "C" int GetCurrentState(char* buf, int32_t size) {
  return withClient(
      [&](quorvel::Client& client) { return quorvel::copyToBuffer(client.CurrentState(), buf, size); });
}

extern "C" int Code2String(int32_t code, char* buf, int32_t size) {
  try {
    return quorvel::copyToBuffer(quorvel::statusText(code), buf, size);
  } catch (...) {
    return quorvel::kInternalVpnError;
  }
}

extern "C" int PrintVPNStatus(char* buf, int32_t size) {
  return withClient([&](quorvel::Client& client) {
    return quorvel::copyToBuffer(quorvel::keyValueLines(client.GetStats()), buf, size);
  });
}

extern "C" int GetTunnelInfo(char* buf, int32_t size) {
  return withClient([&](quorvel::Client& client) {
    return quorvel::copyToBuffer(quorvel::keyValueLines(quorvel::TunnelInfoToMap(client.GetTunnelInfo())),
                                 buf, size);
  });
}
