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

// The fixed numbering: 39 types, numbered 0 to 38 in three groups, no
// flag for 0 to 18, error for 19 to 21, error and fatal for 22 to 38, each
// with a name of its own.
TEST(EventTable, NamesAndFlagsFollowTheNumbering) {
  EXPECT_EQ(openvpn::engine::kEventTypeCount, 39);
  std::set<std::string> names;
  for (int number = 0; number < 39; ++number) {
    SCOPED_TRACE(number);
    auto event = makeEvent(number, "info text");
    names.insert(event.name);
    EXPECT_EQ(event.error, number >= 19);
    EXPECT_EQ(event.fatal, number >= 22);
    EXPECT_EQ(event.info, "info text");
  }
  EXPECT_EQ(names.size(), 39u);
  EXPECT_EQ(names.count("UNKNOWN_EVENT_TYPE"), 0u);
  struct Pinned {
    int number;
    const char* name;
  };
  for (const Pinned& pinned :
       {Pinned{0, "DISCONNECTED"}, Pinned{1, "CONNECTED"}, Pinned{2, "RECONNECTING"}, Pinned{12, "INFO"},
        Pinned{18, "UNSUPPORTED_FEATURE"}, Pinned{19, "TRANSPORT_ERROR"}, Pinned{21, "CLIENT_RESTART"},
        Pinned{22, "AUTH_FAILED"}, Pinned{23, "CERT_VERIFY_FAIL"}, Pinned{28, "CONNECTION_TIMEOUT"},
        Pinned{38, "RELAY_ERROR"}}) {
    EXPECT_EQ(makeEvent(pinned.number).name, pinned.name) << pinned.number;
  }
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

// The fixed order: 76 counters, the eight traffic counters first, in
// the engine's order, each with a name of its own.
TEST(CounterTable, SeventySixDistinctNamesInTheEngineOrder) {
  ASSERT_EQ(OpenVPNClient::counterCount(), 76);
  const std::vector<std::string> traffic = {"BYTES_IN",       "BYTES_OUT",      "PACKETS_IN",
                                            "PACKETS_OUT",    "TUN_BYTES_IN",   "TUN_BYTES_OUT",
                                            "TUN_PACKETS_IN", "TUN_PACKETS_OUT"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(OpenVPNClient::counterName(i), traffic[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(OpenVPNClient::counterName(8), "SUCCESS");
  EXPECT_EQ(OpenVPNClient::counterName(32), "TRANSPORT_ERROR");
  EXPECT_EQ(OpenVPNClient::counterName(55), "AUTH_FAILED");
  EXPECT_EQ(OpenVPNClient::counterName(62), "N_RECONNECT");
  EXPECT_EQ(OpenVPNClient::counterName(75), "PKTID_TIME_BACKTRACK");
  // In byte order of the names, as the statistics map holds them.
  std::set<std::string> names;
  for (int i = 0; i < OpenVPNClient::counterCount(); ++i) names.insert(OpenVPNClient::counterName(i));
  EXPECT_EQ(names.size(), 76u);
  EXPECT_EQ(names.count(""), 0u);
  EXPECT_EQ(*names.begin(), "AUTH_FAILED");
  EXPECT_EQ(*names.rbegin(), "UDP_CONNECT_ERROR");
  // The enumeration indexes the same table.
  EXPECT_EQ(openvpn::engine::counterName(static_cast<int>(openvpn::engine::Counter::PKTID_TIME_BACKTRACK)),
            "PKTID_TIME_BACKTRACK");
  EXPECT_EQ(OpenVPNClient::counterName(-1), "");
  EXPECT_EQ(OpenVPNClient::counterName(76), "");
}

}  // namespace
}  // namespace quorvel::testing
