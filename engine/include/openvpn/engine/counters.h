// The engine's 76 statistics counters, in their fixed order.
#ifndef OPENVPN_ENGINE_COUNTERS_H_
#define OPENVPN_ENGINE_COUNTERS_H_

#include <string_view>

namespace openvpn::engine {

// The counters in the engine's order, from 0: X(name) for each. The
// enumeration and the names both come from this one list. First the eight
// traffic counters, then those of each kind of error or event.
// clang-format off
#define OPENVPN_ENGINE_COUNTERS(X)                                                                   \
  X(BYTES_IN) X(BYTES_OUT) X(PACKETS_IN) X(PACKETS_OUT)                                              \
  X(TUN_BYTES_IN) X(TUN_BYTES_OUT) X(TUN_PACKETS_IN) X(TUN_PACKETS_OUT)                              \
  X(SUCCESS) X(NETWORK_RECV_ERROR) X(NETWORK_EOF_ERROR) X(NETWORK_SEND_ERROR) X(NETWORK_UNAVAILABLE) \
  X(DECRYPT_ERROR) X(HMAC_ERROR) X(REPLAY_ERROR) X(BUFFER_ERROR) X(CC_ERROR) X(BAD_SRC_ADDR)         \
  X(COMPRESS_ERROR) X(RESOLVE_ERROR) X(SOCKET_PROTECT_ERROR) X(TUN_READ_ERROR) X(TUN_WRITE_ERROR)    \
  X(TUN_FRAMING_ERROR) X(TUN_SETUP_FAILED) X(TUN_IFACE_CREATE) X(TUN_IFACE_DISABLED) X(TUN_ERROR)    \
  X(TUN_REGISTER_RINGS_ERROR) X(TAP_NOT_SUPPORTED) X(REROUTE_GW_NO_DNS) X(TRANSPORT_ERROR)           \
  X(TCP_OVERFLOW) X(TCP_SIZE_ERROR) X(TCP_CONNECT_ERROR) X(UDP_CONNECT_ERROR) X(SSL_ERROR)           \
  X(SSL_PARTIAL_WRITE) X(SSL_CA_MD_TOO_WEAK) X(SSL_CA_KEY_TOO_SMALL) X(SSL_DH_KEY_TOO_SMALL)         \
  X(ENCAPSULATION_ERROR) X(EPKI_CERT_ERROR) X(EPKI_SIGN_ERROR) X(HANDSHAKE_TIMEOUT)                  \
  X(KEEPALIVE_TIMEOUT) X(INACTIVE_TIMEOUT) X(CONNECTION_TIMEOUT) X(PRIMARY_EXPIRE)                   \
  X(TLS_VERSION_MIN) X(TLS_AUTH_FAIL) X(TLS_CRYPT_META_FAIL) X(CERT_VERIFY_FAIL)                     \
  X(PEM_PASSWORD_FAIL) X(AUTH_FAILED) X(CLIENT_HALT) X(CLIENT_RESTART) X(TUN_HALT) X(RELAY)          \
  X(RELAY_ERROR) X(N_PAUSE) X(N_RECONNECT) X(N_KEY_LIMIT_RENEG) X(KEY_STATE_ERROR) X(PROXY_ERROR)    \
  X(PROXY_NEED_CREDS) X(KEV_NEGOTIATE_ERROR) X(KEV_PENDING_ERROR) X(N_KEV_EXPIRE)                    \
  X(KEV_EXPANSION_ERROR) X(PKTID_INVALID) X(PKTID_BACKTRACK) X(PKTID_EXPIRE) X(PKTID_REPLAY)         \
  X(PKTID_TIME_BACKTRACK)
// clang-format on

enum class Counter : int {
#define OPENVPN_ENGINE_COUNTER_ENUMERATOR(name) name,
  OPENVPN_ENGINE_COUNTERS(OPENVPN_ENGINE_COUNTER_ENUMERATOR)
#undef OPENVPN_ENGINE_COUNTER_ENUMERATOR
};

constexpr int kCounterCount = 76;
#define OPENVPN_ENGINE_COUNTER_ONE(name) +1
static_assert(0 OPENVPN_ENGINE_COUNTERS(OPENVPN_ENGINE_COUNTER_ONE) == kCounterCount,
              "the engine has 76 counters");
#undef OPENVPN_ENGINE_COUNTER_ONE

// The name of counter `index` (0 to 75), or an empty view outside that range.
std::string_view counterName(int index);

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_COUNTERS_H_
