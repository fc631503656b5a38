// The engine's fixed tables: event names and flags, counter names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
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

// An entry of one of the engine's lists: the enumerator and its name.
template <typename Enum>
struct Listed {
  Enum value;
  const char* name;
};

// The engine's list, entry by entry: each name is its enumerator's, at its
// number, with the flags of its group.
TEST(EventTable, EveryTypeHasItsNameAndTheFlagsOfItsGroup) {
  using openvpn::engine::EventType;
  const Listed<EventType> entries[] = {
#define EVENT_ENTRY(name) {EventType::name, #name},
      OPENVPN_ENGINE_EVENT_TYPES(EVENT_ENTRY)
#undef EVENT_ENTRY
  };
  ASSERT_EQ(std::size(entries), static_cast<size_t>(openvpn::engine::kEventTypeCount));
  int number = 0;
  for (const Listed<EventType>& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(static_cast<int>(entry.value), number);
    auto event = makeEvent(entry.value, "info text");
    EXPECT_EQ(event.name, entry.name);
    EXPECT_EQ(event.error, number >= 19);
    EXPECT_EQ(event.fatal, number >= 22);
    EXPECT_EQ(event.info, "info text");
    ++number;
  }
}

// The fixed numbering: 39 types, numbered 0 to 38 in three groups, no
// flag for 0 to 18, error for 19 to 21, error and fatal for 22 to 38.
TEST(EventTable, NamesAndFlagsFollowTheNumbering) {
  EXPECT_EQ(openvpn::engine::kEventTypeCount, 39);
  struct Pinned {
    int number;
    const char* name;
    bool error, fatal;
  };
  for (const Pinned& pinned :
       {Pinned{0, "DISCONNECTED", false, false}, Pinned{1, "CONNECTED", false, false},
        Pinned{2, "RECONNECTING", false, false}, Pinned{12, "INFO", false, false},
        Pinned{18, "UNSUPPORTED_FEATURE", false, false}, Pinned{19, "TRANSPORT_ERROR", true, false},
        Pinned{21, "CLIENT_RESTART", true, false}, Pinned{22, "AUTH_FAILED", true, true},
        Pinned{23, "CERT_VERIFY_FAIL", true, true}, Pinned{28, "CONNECTION_TIMEOUT", true, true},
        Pinned{38, "RELAY_ERROR", true, true}}) {
    SCOPED_TRACE(pinned.number);
    auto event = makeEvent(pinned.number, "info text");
    EXPECT_EQ(event.name, pinned.name);
    EXPECT_EQ(event.error, pinned.error);
    EXPECT_EQ(event.fatal, pinned.fatal);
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

// The engine's list, entry by entry: each name is its enumerator's, at its
// index, and no name comes twice.
TEST(CounterTable, EveryCounterHasItsNameAtItsIndex) {
  using openvpn::engine::Counter;
  const Listed<Counter> entries[] = {
#define COUNTER_ENTRY(name) {Counter::name, #name},
      OPENVPN_ENGINE_COUNTERS(COUNTER_ENTRY)
#undef COUNTER_ENTRY
  };
  ASSERT_EQ(std::size(entries), static_cast<size_t>(OpenVPNClient::counterCount()));
  std::set<std::string> names;
  int index = 0;
  for (const Listed<Counter>& entry : entries) {
    EXPECT_EQ(static_cast<int>(entry.value), index) << entry.name;
    EXPECT_EQ(OpenVPNClient::counterName(index), entry.name);
    names.insert(OpenVPNClient::counterName(index));
    ++index;
  }
  EXPECT_EQ(names.size(), 76u);
}

// The fixed order: 76 counters, the eight traffic counters first, in
// the engine's order.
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
