#include "openvpn/engine/events.h"

#include <array>

namespace openvpn::engine {
namespace {

constexpr std::array<const char*, kEventTypeCount> kNames = {
    "DISCONNECTED", "CONNECTED", "RECONNECTING", "AUTH_PENDING", "RESOLVE", "WAIT", "WAIT_PROXY",
    "CONNECTING", "GET_CONFIG", "ASSIGN_IP", "ADD_ROUTES", "ECHO", "INFO", "WARN", "PAUSE",
    "RESUME", "RELAY", "COMPRESSION_ENABLED", "UNSUPPORTED_FEATURE", "TRANSPORT_ERROR",
    "TUN_ERROR", "CLIENT_RESTART", "AUTH_FAILED", "CERT_VERIFY_FAIL", "TLS_VERSION_MIN",
    "CLIENT_HALT", "CLIENT_SETUP", "TUN_HALT", "CONNECTION_TIMEOUT", "INACTIVE_TIMEOUT",
    "DYNAMIC_CHALLENGE", "PROXY_NEED_CREDS", "PROXY_ERROR", "TUN_SETUP_FAILED",
    "TUN_IFACE_CREATE", "TUN_IFACE_DISABLED", "EPKI_ERROR", "EPKI_INVALID_ALIAS", "RELAY_ERROR",
};

constexpr int kFirstError = static_cast<int>(EventType::TRANSPORT_ERROR);
constexpr int kFirstFatal = static_cast<int>(EventType::AUTH_FAILED);

}  // namespace

ClientAPI::Event makeEvent(int type, std::string info) {
  ClientAPI::Event event;
  event.info = std::move(info);
  if (type < 0 || type >= kEventTypeCount) {
    event.name = "UNKNOWN_EVENT_TYPE";
    return event;
  }
  event.name = kNames[static_cast<size_t>(type)];
  event.error = type >= kFirstError;
  event.fatal = type >= kFirstFatal;
  return event;
}

}  // namespace openvpn::engine
