// The plain functions' text results and their buffer rule, and what they
// answer while there is no process-wide client.
#include "text_results.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quorvel/quorvel.h"

namespace {

constexpr char kFill = '#';

// Pre-filled with kFill, with 8 guard bytes beyond the declared size. A refused copy must leave
// every byte as kFill, and an accepted one must not write past its zero.
struct Buffer {
  explicit Buffer(size_t size) : bytes(size + 8, kFill) {}
  char* data() { return bytes.data(); }
  std::string text() const { return std::string(bytes.data()); }
  bool untouched() const { return bytes.find_first_not_of(kFill) == std::string::npos; }
  std::string bytes;  // 8 guard bytes after the buffer proper
};

TEST(BufferRule, TextAndZeroMustFit) {
  struct Case {
    std::string text;
    int32_t size;
    int expected;
  };
  // A copy succeeds only when size is at least the length plus one. "success" has 7 characters, so
  // 8 fits and 7 gives 1209. Zero and negative sizes are always refused, and an empty text still
  // needs one byte for its zero.
  const Case cases[] = {
      {"success", 8, 0},   {"success", 7, 1209}, {"success", 0, 1209}, {"success", -1, 1209},
      {"", 1, 0},          {"", 0, 1209},        {"", -5, 1209},       {"success", INT32_MIN, 1209},
      {"success", 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" in " << c.size);
    // A zero or negative size gets a buffer made only of guard bytes.
    Buffer buffer(c.size > 0 ? static_cast<size_t>(c.size) : 0);
    EXPECT_EQ(quorvel::copyToBuffer(c.text, buffer.data(), c.size), c.expected);
    if (c.expected != 0) {
      EXPECT_TRUE(buffer.untouched());
      continue;
    }
    EXPECT_EQ(buffer.text(), c.text);
    // Nothing after the terminating zero is written.
    EXPECT_EQ(buffer.bytes.find_first_not_of(kFill, c.text.size() + 1), std::string::npos);
  }
  // A null buffer is refused even when the size is large.
  EXPECT_EQ(quorvel::copyToBuffer("x", nullptr, 10), 1209);
}

TEST(BufferRule, ATextOfSizeMinusOneFillsTheBuffer) {
  // "buffer too small" has 16 characters, so 17 bytes hold it exactly with its zero. The guard
  // bytes from offset 17 on must stay kFill.
  Buffer buffer(17);
  ASSERT_EQ(Code2String(1209, buffer.data(), 17), 0);
  EXPECT_EQ(std::memcmp(buffer.data(), "buffer too small\0", 17), 0);
  EXPECT_EQ(buffer.bytes.substr(17), std::string(8, kFill));
}

TEST(Code2String, GivesTheTableTextOrTheUnknownText) {
  Buffer buffer(64);
  ASSERT_EQ(Code2String(0, buffer.data(), 8), 0);
  EXPECT_EQ(buffer.text(), "success");

  Buffer small(7);
  EXPECT_EQ(Code2String(0, small.data(), 7), 1209);
  EXPECT_TRUE(small.untouched());

  EXPECT_EQ(Code2String(1209, buffer.data(), 16), 1209);
  EXPECT_EQ(Code2String(1209, buffer.data(), 17), 0);
  EXPECT_EQ(buffer.text(), "buffer too small");

  // "unknown code [1204]" has 19 characters, so it needs 20 bytes.
  EXPECT_EQ(Code2String(1204, buffer.data(), 19), 1209);
  ASSERT_EQ(Code2String(1204, buffer.data(), 20), 0);
  EXPECT_EQ(buffer.text(), "unknown code [1204]");
  ASSERT_EQ(Code2String(INT32_MIN, buffer.data(), 64), 0);
  EXPECT_EQ(buffer.text(), "unknown code [-2147483648]");
}

TEST(TunnelInfoText, ThirteenLinesByKey) {
  quorvel::TunnelInfo empty;
  // A default TunnelInfo gives all 13 keys, each followed by a space and an empty value, in sorted
  // key order. The 94 key characters plus a space and a line feed for each key make 120.
  std::string text = quorvel::keyValueLines(quorvel::TunnelInfoToMap(empty));
  EXPECT_EQ(text,
            "clientIP \ndns1 \ndns2 \ngateway4 \ngateway6 \nserverHost \nserverIP \nserverPort \n"
            "serverProto \ntunName \nuser \nvpnIP4 \nvpnIP6 \n");
  EXPECT_EQ(text.size(), 120u);

  quorvel::TunnelInfo info{true,      "alice",    "vpn.test", "1194",      "UDPv4", "192.0.2.1", "10.8.0.2",
                           "fd00::2", "10.8.0.1", "fd00::1",  "192.0.2.9", "tun0",  "",          ""};
  EXPECT_EQ(quorvel::keyValueLines(quorvel::TunnelInfoToMap(info)),
            "clientIP 192.0.2.9\ndns1 \ndns2 \ngateway4 10.8.0.1\ngateway6 fd00::1\n"
            "serverHost vpn.test\nserverIP 192.0.2.1\nserverPort 1194\nserverProto UDPv4\n"
            "tunName tun0\nuser alice\nvpnIP4 10.8.0.2\nvpnIP6 fd00::2\n");
}

TEST(StatisticsText, OneLinePerCounterWithSignedValues) {
  std::map<std::string, int64_t> stats = {
      {"BYTES_IN", 1500}, {"AUTH_FAILED", 0}, {"X", -3}, {"BIG", INT64_MAX}};
  // Lines come out in key order, not insertion order. Negative values and INT64_MAX are printed in
  // full decimal.
  EXPECT_EQ(quorvel::keyValueLines(stats), "AUTH_FAILED 0\nBIG 9223372036854775807\nBYTES_IN 1500\nX -3\n");
  // An empty map gives an empty string, with no line feed at all.
  EXPECT_EQ(quorvel::keyValueLines(std::map<std::string, int64_t>{}), "");
}

// Runs first in its process: no QuorvelLogin has made a client yet.
TEST(PlainFunctions, WithoutAClientTheyAnswerWrongState) {
  Buffer buffer(64);
  // Without a client, Wait, Stop and Reconnect answer 1210, while Connected answers 0.
  EXPECT_EQ(Wait(), 1210);
  EXPECT_EQ(Stop(), 1210);
  EXPECT_EQ(Reconnect(), 1210);
  EXPECT_EQ(Connected(), 0);
  // The client test comes before the buffer is looked at.
  EXPECT_EQ(GetCurrentState(buffer.data(), 64), 1210);
  // A zero size, a negative size or a null buffer still gets 1210 rather than 1209.
  EXPECT_EQ(GetCurrentState(buffer.data(), 0), 1210);
  EXPECT_EQ(PrintVPNStatus(buffer.data(), -1), 1210);
  EXPECT_EQ(GetTunnelInfo(nullptr, 0), 1210);
  EXPECT_TRUE(buffer.untouched());
  // Code2String needs no client.
  EXPECT_EQ(Code2String(0, buffer.data(), 8), 0);
  EXPECT_EQ(buffer.text(), "success");
}

TEST(PlainFunctions, NullLoginArgumentsAreRefusedWithoutReplacingTheClient) {
  // A null address, user or password each gives 1202. The fourth argument may be null.
  EXPECT_EQ(QuorvelLogin(nullptr, "alice", "secret", nullptr), 1202);
  EXPECT_EQ(QuorvelLogin("127.0.0.1:1", nullptr, "secret", nullptr), 1202);
  EXPECT_EQ(QuorvelLogin("127.0.0.1:1", "alice", nullptr, "123456"), 1202);
  // A refused login must not have made a client, so Wait still finds none.
  EXPECT_EQ(Wait(), 1210) << "no client may have been made";
}

}  // namespace
