// The engine's fixed tables: event names and flags, counter names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "openvpn/client_api.h"
#include "openvpn/engine/counters.h"
#include "openvpn/engine/events.h"

namespace quorvel::testing {
namespace {

using openvpn::ClientAPI::OpenVPNClient;
using openvpn::engine::makeEvent;

TEST(EventTable, NamesAndFlagsFollowTheNumbering) {
  const std::vector<std::string> plain = {
      "DISCONNECTED", "CONNECTED", "RECONNECTING", "AUTH_PENDING", "RESOLVE", "WAIT",
      "WAIT_PROXY", "CONNECTING", "GET_CONFIG", "ASSIGN_IP", "ADD_ROUTES", "ECHO", "INFO", "WARN",
      "PAUSE", "RESUME", "RELAY", "COMPRESSION_ENABLED", "UNSUPPORTED_FEATURE"};
  const std::vector<std::string> errors = {"TRANSPORT_ERROR", "TUN_ERROR", "CLIENT_RESTART"};
  const std::vector<std::string> fatal = {
      "AUTH_FAILED", "CERT_VERIFY_FAIL", "TLS_VERSION_MIN", "CLIENT_HALT", "CLIENT_SETUP",
      "TUN_HALT", "CONNECTION_TIMEOUT", "INACTIVE_TIMEOUT", "DYNAMIC_CHALLENGE",
      "PROXY_NEED_CREDS", "PROXY_ERROR", "TUN_SETUP_FAILED", "TUN_IFACE_CREATE",
      "TUN_IFACE_DISABLED", "EPKI_ERROR", "EPKI_INVALID_ALIAS", "RELAY_ERROR"};
  struct Group {
    const std::vector<std::string>& names;
    bool error, fatal;
  };
  int number = 0;
  for (const Group& group : {Group{plain, false, false}, Group{errors, true, false},
                             Group{fatal, true, true}}) {
    for (const std::string& name : group.names) {
      SCOPED_TRACE(number);
      auto event = makeEvent(number++, "info text");
      EXPECT_EQ(event.name, name);
      EXPECT_EQ(event.error, group.error);
      EXPECT_EQ(event.fatal, group.fatal);
      EXPECT_EQ(event.info, "info text");
    }
  }
  EXPECT_EQ(number, openvpn::engine::kEventTypeCount);
  EXPECT_EQ(makeEvent(openvpn::engine::EventType::RELAY_ERROR).name, "RELAY_ERROR");
}

TEST(EventTable, NumbersOutsideTheTableAreUnknown) {
  for (int number : {-1, 39, 40, 1000}) {
    auto event = makeEvent(number, "x");
    EXPECT_EQ(event.name, "UNKNOWN_EVENT_TYPE") << number;
    EXPECT_FALSE(event.error);
    EXPECT_FALSE(event.fatal);
    EXPECT_EQ(event.info, "x");
  }
}

TEST(CounterTable, SeventySixDistinctNamesInTheEngineOrder) {
  const std::vector<std::string> expected = {
      "BYTES_IN", "BYTES_OUT", "PACKETS_IN", "PACKETS_OUT", "TUN_BYTES_IN", "TUN_BYTES_OUT",
      "TUN_PACKETS_IN", "TUN_PACKETS_OUT", "SUCCESS", "NETWORK_RECV_ERROR", "NETWORK_EOF_ERROR",
      "NETWORK_SEND_ERROR", "NETWORK_UNAVAILABLE", "DECRYPT_ERROR", "HMAC_ERROR", "REPLAY_ERROR",
      "BUFFER_ERROR", "CC_ERROR", "BAD_SRC_ADDR", "COMPRESS_ERROR", "RESOLVE_ERROR",
      "SOCKET_PROTECT_ERROR", "TUN_READ_ERROR", "TUN_WRITE_ERROR", "TUN_FRAMING_ERROR",
      "TUN_SETUP_FAILED", "TUN_IFACE_CREATE", "TUN_IFACE_DISABLED", "TUN_ERROR",
      "TUN_REGISTER_RINGS_ERROR", "TAP_NOT_SUPPORTED", "REROUTE_GW_NO_DNS", "TRANSPORT_ERROR",
      "TCP_OVERFLOW", "TCP_SIZE_ERROR", "TCP_CONNECT_ERROR", "UDP_CONNECT_ERROR", "SSL_ERROR",
      "SSL_PARTIAL_WRITE", "SSL_CA_MD_TOO_WEAK", "SSL_CA_KEY_TOO_SMALL", "SSL_DH_KEY_TOO_SMALL",
      "ENCAPSULATION_ERROR", "EPKI_CERT_ERROR", "EPKI_SIGN_ERROR", "HANDSHAKE_TIMEOUT",
      "KEEPALIVE_TIMEOUT", "INACTIVE_TIMEOUT", "CONNECTION_TIMEOUT", "PRIMARY_EXPIRE",
      "TLS_VERSION_MIN", "TLS_AUTH_FAIL", "TLS_CRYPT_META_FAIL", "CERT_VERIFY_FAIL",
      "PEM_PASSWORD_FAIL", "AUTH_FAILED", "CLIENT_HALT", "CLIENT_RESTART", "TUN_HALT", "RELAY",
      "RELAY_ERROR", "N_PAUSE", "N_RECONNECT", "N_KEY_LIMIT_RENEG", "KEY_STATE_ERROR",
      "PROXY_ERROR", "PROXY_NEED_CREDS", "KEV_NEGOTIATE_ERROR", "KEV_PENDING_ERROR",
      "N_KEV_EXPIRE", "KEV_EXPANSION_ERROR", "PKTID_INVALID", "PKTID_BACKTRACK", "PKTID_EXPIRE",
      "PKTID_REPLAY", "PKTID_TIME_BACKTRACK"};
  ASSERT_EQ(OpenVPNClient::counterCount(), 76);
  std::vector<std::string> names;
  for (int i = 0; i < OpenVPNClient::counterCount(); ++i) {
    names.push_back(OpenVPNClient::counterName(i));
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 76u);
  // The enumeration indexes the same table.
  EXPECT_EQ(openvpn::engine::counterName(
                static_cast<int>(openvpn::engine::Counter::PKTID_TIME_BACKTRACK)),
            "PKTID_TIME_BACKTRACK");
  EXPECT_EQ(OpenVPNClient::counterName(-1), "");
  EXPECT_EQ(OpenVPNClient::counterName(76), "");
}

}  // namespace
}  // namespace quorvel::testing
