// The engine's event table: 39 numbered event types with their names and
// error and fatal flags.
#ifndef OPENVPN_ENGINE_EVENTS_H_
#define OPENVPN_ENGINE_EVENTS_H_

#include <string>

#include "openvpn/client_api.h"

namespace openvpn::engine {

enum class EventType : int {
  DISCONNECTED, CONNECTED, RECONNECTING, AUTH_PENDING, RESOLVE, WAIT, WAIT_PROXY, CONNECTING,
  GET_CONFIG, ASSIGN_IP, ADD_ROUTES, ECHO, INFO, WARN, PAUSE, RESUME, RELAY, COMPRESSION_ENABLED,
  UNSUPPORTED_FEATURE,
  // error events
  TRANSPORT_ERROR, TUN_ERROR, CLIENT_RESTART,
  // error and fatal events
  AUTH_FAILED, CERT_VERIFY_FAIL, TLS_VERSION_MIN, CLIENT_HALT, CLIENT_SETUP, TUN_HALT,
  CONNECTION_TIMEOUT, INACTIVE_TIMEOUT, DYNAMIC_CHALLENGE, PROXY_NEED_CREDS, PROXY_ERROR,
  TUN_SETUP_FAILED, TUN_IFACE_CREATE, TUN_IFACE_DISABLED, EPKI_ERROR, EPKI_INVALID_ALIAS,
  RELAY_ERROR,
};

constexpr int kEventTypeCount = 39;

// The event of number `type` with `info`: its table name and flags, or
// "UNKNOWN_EVENT_TYPE" without flags for a number outside the table.
ClientAPI::Event makeEvent(int type, std::string info = {});
inline ClientAPI::Event makeEvent(EventType type, std::string info = {}) {
  return makeEvent(static_cast<int>(type), std::move(info));
}

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_EVENTS_H_
