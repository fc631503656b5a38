// The engine's event table: 39 numbered event types with their names and
// error and fatal flags.
#ifndef OPENVPN_ENGINE_EVENTS_H_
#define OPENVPN_ENGINE_EVENTS_H_

#include <string>

#include "openvpn/client_api.h"

namespace openvpn::engine {

// The event types in the engine's numbering, from 0: X(name) for each. The
// enumeration and the names both come from this one list. The groups are
// fixed by their numbers: events before TRANSPORT_ERROR carry no flag, from
// TRANSPORT_ERROR on they are errors, and from AUTH_FAILED on also fatal.
// clang-format off
#define OPENVPN_ENGINE_EVENT_TYPES(X)                                                            \
  X(DISCONNECTED) X(CONNECTED) X(RECONNECTING) X(AUTH_PENDING) X(RESOLVE) X(WAIT) X(WAIT_PROXY)  \
  X(CONNECTING) X(GET_CONFIG) X(ASSIGN_IP) X(ADD_ROUTES) X(ECHO) X(INFO) X(WARN) X(PAUSE)        \
  X(RESUME) X(RELAY) X(COMPRESSION_ENABLED) X(UNSUPPORTED_FEATURE)                               \
  /* error events */                                                                             \
  X(TRANSPORT_ERROR) X(TUN_ERROR) X(CLIENT_RESTART)                                              \
  /* error and fatal events */                                                                   \
  X(AUTH_FAILED) X(CERT_VERIFY_FAIL) X(TLS_VERSION_MIN) X(CLIENT_HALT) X(CLIENT_SETUP)           \
  X(TUN_HALT) X(CONNECTION_TIMEOUT) X(INACTIVE_TIMEOUT) X(DYNAMIC_CHALLENGE) X(PROXY_NEED_CREDS) \
  X(PROXY_ERROR) X(TUN_SETUP_FAILED) X(TUN_IFACE_CREATE) X(TUN_IFACE_DISABLED) X(EPKI_ERROR)     \
  X(EPKI_INVALID_ALIAS) X(RELAY_ERROR)
// clang-format on

enum class EventType : int {
#define OPENVPN_ENGINE_EVENT_ENUMERATOR(name) name,
  OPENVPN_ENGINE_EVENT_TYPES(OPENVPN_ENGINE_EVENT_ENUMERATOR)
#undef OPENVPN_ENGINE_EVENT_ENUMERATOR
};

constexpr int kEventTypeCount = 39;
#define OPENVPN_ENGINE_EVENT_ONE(name) +1
static_assert(0 OPENVPN_ENGINE_EVENT_TYPES(OPENVPN_ENGINE_EVENT_ONE) == kEventTypeCount,
              "the engine has 39 event types");
#undef OPENVPN_ENGINE_EVENT_ONE

// The event of number `type` with `info`: its table name and flags, or
// "UNKNOWN_EVENT_TYPE" without flags for a number outside the table.
ClientAPI::Event makeEvent(int type, std::string info = {});
inline ClientAPI::Event makeEvent(EventType type, std::string info = {}) {
  return makeEvent(static_cast<int>(type), std::move(info));
}

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_EVENTS_H_
