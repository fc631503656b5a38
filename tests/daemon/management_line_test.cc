/*
 * parseManagementLine turns one line from the daemon's management interface into a ManagementLine
 * variant, choosing StateLine, LogLine, ByteCountLine, HoldLine, UpDownLine or Notice by the
 * line's prefix. The tests expect malformed or unknown lines to fall back to a Notice of kind
 * Other. The helper `as` pulls out the alternative a test expects. StatusReply is fed one line at
 * a time to gather the multi-line answer to "status", reporting for each line whether it belongs
 * to the answer and, at END, whether the transport byte counts could be read.
 */
#include "daemon/management_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace openvpn::engine::daemon {
namespace {

// On a mismatch the failure names the index that was actually parsed, and a default T is returned
// so the test can go on checking the other fields.
template <typename T>
T as(const ManagementLine& line) {
  const T* value = std::get_if<T>(&line);
  EXPECT_NE(value, nullptr) << "parsed as alternative " << line.index();
  return value ? *value : T{};
}

Notice notice(std::string_view line) { return as<Notice>(parseManagementLine(line)); }

TEST(ManagementLine, StateLinesGiveTheirFieldsAndMissingOnesAreEmpty) {
  // After the timestamp the fields are, in order, name, detail, vpnIp4, remoteIp, remotePort,
  // localIp, localPort and vpnIp6; the UDP line leaves its local address empty.
  auto udp =
      as<StateLine>(parseManagementLine(">STATE:1797356840,CONNECTED,SUCCESS,10.88.0.2,10.77.0.1,1194,,"));
  EXPECT_EQ(udp.name, "CONNECTED");
  EXPECT_EQ(udp.detail, "SUCCESS");
  EXPECT_EQ(udp.vpnIp4, "10.88.0.2");
  EXPECT_EQ(udp.remoteIp, "10.77.0.1");
  EXPECT_EQ(udp.remotePort, "1194");
  EXPECT_EQ(udp.localIp, "");
  EXPECT_EQ(udp.localPort, "");
  EXPECT_EQ(udp.vpnIp6, "");

  auto tcp = as<StateLine>(parseManagementLine(
      ">STATE:1797357072,CONNECTED,SUCCESS,10.89.0.2,10.77.0.1,1195,10.77.0.2,33210,fd00::1000"));
  EXPECT_EQ(tcp.localIp, "10.77.0.2");
  EXPECT_EQ(tcp.localPort, "33210");
  EXPECT_EQ(tcp.vpnIp6, "fd00::1000");

  // Three fields are enough; every field that is not present comes back empty.
  auto shortLine = as<StateLine>(parseManagementLine(">STATE:1797357045,RECONNECTING,SIGUSR1"));
  EXPECT_EQ(shortLine.name, "RECONNECTING");
  EXPECT_EQ(shortLine.detail, "SIGUSR1");
  EXPECT_EQ(shortLine.vpnIp6, "");

  // A timestamp with no state name, with or without a trailing comma, is not a state line and
  // falls back to a notice that keeps the whole line as its text.
  EXPECT_EQ(notice(">STATE:1797357045").kind, Notice::Kind::Other);
  EXPECT_EQ(notice(">STATE:1797357045,").text, ">STATE:1797357045,");
}

// Only the first two commas split the line: timestamp, flags, then the text with any commas of its
// own.
TEST(ManagementLine, LogLinesKeepCommasInTheirText) {
  auto log = as<LogLine>(parseManagementLine(">LOG:1797356840,W,WARNING: a, b, c"));
  EXPECT_EQ(log.flags, "W");
  EXPECT_EQ(log.text, "WARNING: a, b, c");
  auto noFlags = as<LogLine>(parseManagementLine(">LOG:1797356840,,Socket Buffers: R=[1->1]"));
  EXPECT_EQ(noFlags.flags, "");
  EXPECT_EQ(noFlags.text, "Socket Buffers: R=[1->1]");
  // Flags with no comma and text after them make the line unreadable as a log line.
  EXPECT_EQ(notice(">LOG:1797356840,I").kind, Notice::Kind::Other);
}

// 9000000000 lies above the 32-bit range, so the counts must be held in 64 bits.
TEST(ManagementLine, ByteCountsAreTwoNonNegativeNumbers) {
  auto count = as<ByteCountLine>(parseManagementLine(">BYTECOUNT:2031,9000000000"));
  EXPECT_EQ(count.bytesIn, 2031);
  EXPECT_EQ(count.bytesOut, 9000000000);
  // In order: no fields, one field, a non-digit, a sign, a third field, and a value past the
  // 64-bit range each make the line an Other notice.
  for (const char* bad : {">BYTECOUNT:", ">BYTECOUNT:12", ">BYTECOUNT:1,x", ">BYTECOUNT:-1,2",
                          ">BYTECOUNT:1,2,3", ">BYTECOUNT:99999999999999999999,1"}) {
    EXPECT_EQ(notice(bad).kind, Notice::Kind::Other) << bad;
  }
}

// The number after the last colon is the delay; a missing, non-numeric or negative one reads as 0,
// the same as an explicit 0.
TEST(ManagementLine, HoldsCarryTheirBackOffOrNone) {
  EXPECT_EQ(as<HoldLine>(parseManagementLine(">HOLD:Waiting for hold release:10")).seconds, 10);
  EXPECT_EQ(as<HoldLine>(parseManagementLine(">HOLD:Waiting for hold release:0")).seconds, 0);
  EXPECT_EQ(as<HoldLine>(parseManagementLine(">HOLD:Waiting for hold release")).seconds, 0);
  EXPECT_EQ(as<HoldLine>(parseManagementLine(">HOLD:Waiting for hold release:soon")).seconds, 0);
  EXPECT_EQ(as<HoldLine>(parseManagementLine(">HOLD:Waiting for hold release:-4")).seconds, 0);
}

// ENV,END closes an environment block; other ENV lines split at the first "=", so
// "tls_id_0=CN=server" keeps "CN=server" whole as the value.
TEST(ManagementLine, UpDownReportsAndTheirEnvironment) {
  EXPECT_EQ(as<UpDownLine>(parseManagementLine(">UPDOWN:UP")).kind, UpDownLine::Kind::Up);
  EXPECT_EQ(as<UpDownLine>(parseManagementLine(">UPDOWN:DOWN")).kind, UpDownLine::Kind::Down);
  EXPECT_EQ(as<UpDownLine>(parseManagementLine(">UPDOWN:ENV,END")).kind, UpDownLine::Kind::End);
  auto env = as<UpDownLine>(parseManagementLine(">UPDOWN:ENV,tls_id_0=CN=server"));
  EXPECT_EQ(env.kind, UpDownLine::Kind::Env);
  EXPECT_EQ(env.name, "tls_id_0");
  EXPECT_EQ(env.value, "CN=server");
  // An unknown word, an ENV line without "=", and an empty name are each rejected.
  for (const char* bad : {">UPDOWN:SIDEWAYS", ">UPDOWN:ENV,novalue", ">UPDOWN:ENV,=x"}) {
    EXPECT_EQ(notice(bad).kind, Notice::Kind::Other) << bad;
  }
}

// Known prefixes are stripped from the text: ECHO also loses its timestamp and comma, NOTIFY keeps
// its trailing comma, and the SUCCESS and ERROR replies, which lack ">", lose the blank after the
// colon; anything unknown keeps the full line.
TEST(ManagementLine, NoticesByPrefix) {
  struct Case {
    const char* line;
    Notice::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {">PASSWORD:Verification Failed: 'Auth'", Notice::Kind::Password, "Verification Failed: 'Auth'"},
      {">FATAL:Cannot load inline certificate file", Notice::Kind::Fatal,
       "Cannot load inline certificate file"},
      {">INFOMSG:WEB_AUTH::https://example.com/", Notice::Kind::InfoMsg, "WEB_AUTH::https://example.com/"},
      {">ECHO:1101519562,forget-passwords", Notice::Kind::Echo, "forget-passwords"},
      {">NOTIFY:info,server-pushed-halt,", Notice::Kind::Notify, "info,server-pushed-halt,"},
      {">INFO:OpenVPN Management Interface Version 5", Notice::Kind::Info,
       "OpenVPN Management Interface Version 5"},
      {"SUCCESS: hold release succeeded", Notice::Kind::Success, "hold release succeeded"},
      {"ERROR: unknown command", Notice::Kind::Error, "unknown command"},
      {"END", Notice::Kind::Other, "END"},
      {">SOMETHING:new", Notice::Kind::Other, ">SOMETHING:new"},
      {"", Notice::Kind::Other, ""},
  };
  for (const Case& c : cases) {
    Notice n = notice(c.line);
    EXPECT_EQ(n.kind, c.kind) << c.line;
    EXPECT_EQ(n.text, c.text) << c.line;
  }
}

// What openvpn 2.6.14 answers to "status" on a client.
const std::vector<std::string> kStatusAnswer = {
    "OpenVPN STATISTICS",       "Updated,2026-12-15 23:44:18",
    "TUN/TAP read bytes,73776", "TUN/TAP write bytes,3504",
    "TCP/UDP read bytes,5733",  "TCP/UDP write bytes,77247",
    "Auth read bytes,3504",     "END",
};

// Lines before the statistics header are not part of an answer, END included; from the header on,
// each line is Part until END gives Complete, after which the reader is idle again.
TEST(ManagementLine, StatusAnswerGivesTheConnectionsTransportBytes) {
  StatusReply reply;
  EXPECT_EQ(reply.take("SUCCESS: hold release succeeded"), StatusReply::Step::NotPart);
  EXPECT_EQ(reply.take("END"), StatusReply::Step::NotPart);
  // The condition i + 1 < size feeds every line except the closing END, which is checked on its
  // own.
  for (size_t i = 0; i + 1 < kStatusAnswer.size(); ++i) {
    EXPECT_EQ(reply.take(kStatusAnswer[i]), StatusReply::Step::Part) << kStatusAnswer[i];
  }
  ASSERT_EQ(reply.take("END"), StatusReply::Step::Complete);
  // The counts come from the TCP/UDP lines, 5733 read and 77247 written; the TUN/TAP and Auth
  // lines are taken in but do not count.
  EXPECT_EQ(reply.traffic().bytesIn, 5733);
  EXPECT_EQ(reply.traffic().bytesOut, 77247);
  // The answer is over: the next line is no part of it.
  EXPECT_EQ(reply.take("ERROR: unknown command"), StatusReply::Step::NotPart);
}

// Each answer opens with the header and closes with END; Unreadable means one of the two figures
// is missing, negative, not a number, without its comma, or past the 64-bit range.
TEST(ManagementLine, StatusAnswerWithoutBothSoundFiguresIsUnreadable) {
  const std::vector<std::vector<std::string>> answers = {
      {"TCP/UDP read bytes,5733"},
      {"TCP/UDP write bytes,77247"},
      {"TCP/UDP read bytes,-1", "TCP/UDP write bytes,77247"},
      {"TCP/UDP read bytes,5733", "TCP/UDP write bytes,7x"},
      {"TCP/UDP read bytes,5733", "TCP/UDP write bytes"},
      {"TCP/UDP read bytes,99999999999999999999", "TCP/UDP write bytes,1"},
      // An answer that never ended, and a new one without the figures.
      {"TCP/UDP read bytes,5733", "TCP/UDP write bytes,77247", "OpenVPN STATISTICS"},
  };
  for (const auto& lines : answers) {
    StatusReply reply;
    EXPECT_EQ(reply.take("OpenVPN STATISTICS"), StatusReply::Step::Part);
    for (const auto& line : lines) EXPECT_EQ(reply.take(line), StatusReply::Step::Part) << line;
    // In the last case a second header starts the answer over, so the figures read before it are
    // dropped and END finds none.
    EXPECT_EQ(reply.take("END"), StatusReply::Step::Unreadable) << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace openvpn::engine::daemon
