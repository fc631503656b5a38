// The texts the monitor reads, in the daemon's words (openvpn 2.6.14).
#include "daemon/log_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace openvpn::engine::daemon {
namespace {

using Options = std::map<std::string, std::string>;

// The expected protocol is the word in front of " link remote:", with a trailing "_CLIENT" dropped
// so TCP client lines come out like UDP ones.
TEST(LogTextTest, LinkProtocolIsTheWordBeforeLinkRemote) {
  EXPECT_EQ(linkProtocol("UDPv4 link remote: [AF_INET]10.77.0.1:1194"), "UDPv4");
  EXPECT_EQ(linkProtocol("UDPv6 link remote: [AF_INET6]fd00::1:1194"), "UDPv6");
  // The client side of TCP, in the daemon's words.
  EXPECT_EQ(linkProtocol("TCPv4_CLIENT link remote: [AF_INET]10.77.0.1:443"), "TCPv4");
  // Without an address family digit the suffix still goes, leaving "TCP".
  EXPECT_EQ(linkProtocol("TCP_CLIENT link remote: [AF_INET]10.77.0.1:443"), "TCP");
  // When nothing precedes the suffix it is kept whole, so a line that carries the marker still
  // yields a non-empty word.
  EXPECT_EQ(linkProtocol("_CLIENT link remote: [AF_INET]10.77.0.1:443"), "_CLIENT")
      << "nothing before the suffix";
}

// An empty result is how a line without a remote link report is told apart.
TEST(LogTextTest, OtherLinesHaveNoLinkProtocol) {
  // The local-link report begins with the same word but lacks the remote marker.
  EXPECT_EQ(linkProtocol("UDPv4 link local: (not bound)"), "");
  // The marker is present, but the word before it is empty, so there is nothing to return.
  EXPECT_EQ(linkProtocol(" link remote: [AF_INET]10.77.0.1:1194"), "");
  EXPECT_EQ(linkProtocol(""), "");
}

// Only the text after "PUSH_REPLY," counts, up to the closing quote; each comma-separated option
// is stored under its first word, with the rest of the option as its value.
TEST(LogTextTest, PushedOptionsAreCollectedByTheirFirstWord) {
  Options pushed;
  collectPushedOptions(
      "PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.88.0.1,topology subnet,ping 10,"
      "ifconfig 10.88.0.2 255.255.255.0,block-outside-dns,cipher AES-256-GCM'",
      pushed);
  // ifconfig keeps both addresses in one value because only the first blank splits name from
  // value, and a bare flag such as block-outside-dns maps to an empty value; std::map equality
  // ignores the order in which the options arrived.
  EXPECT_EQ(pushed, (Options{{"route-gateway", "10.88.0.1"},
                             {"topology", "subnet"},
                             {"ping", "10"},
                             {"ifconfig", "10.88.0.2 255.255.255.0"},
                             {"block-outside-dns", ""},
                             {"cipher", "AES-256-GCM"}}));
}

// The map passed in is merged into, not cleared.
TEST(LogTextTest, ALaterPushReplacesAnOptionAndKeepsTheRest) {
  Options pushed{{"topology", "net30"}, {"ping", "10"}};
  // The reply may stand without the log prefix, and the empty option between two commas is skipped
  // rather than stored under an empty name.
  collectPushedOptions("PUSH_REPLY,topology subnet,,ifconfig-ipv6 fd00::1000/64 fd00::1", pushed);
  EXPECT_EQ(pushed,
            (Options{{"topology", "subnet"}, {"ping", "10"}, {"ifconfig-ipv6", "fd00::1000/64 fd00::1"}}));
}

// None of these lines has an option to take, so the map stays as it was.
TEST(LogTextTest, LinesWithoutAPushReplyAddNothing) {
  Options pushed{{"ping", "10"}};
  collectPushedOptions("PUSH: Received control message: 'AUTH_FAILED'", pushed);
  // A reply marker with no comma after it, or with nothing after the comma, carries no options.
  collectPushedOptions("PUSH_REPLY", pushed);
  collectPushedOptions("PUSH_REPLY,", pushed);
  EXPECT_EQ(pushed, (Options{{"ping", "10"}}));
}

// word(text, n) counts from zero over runs of blanks, so repeated or leading blanks never make an
// empty word, and asking past the last word gives "".
TEST(LogTextTest, WordsAreSeparatedByBlanks) {
  EXPECT_EQ(word("10.88.0.2 255.255.255.0", 0), "10.88.0.2");
  EXPECT_EQ(word("10.88.0.2 255.255.255.0", 1), "255.255.255.0");
  EXPECT_EQ(word("10.88.0.2 255.255.255.0", 2), "");
  // Leading blanks are skipped: index 0 is "a", index 1 is "b", and the trailing blanks after "b"
  // form no third word.
  EXPECT_EQ(word("  a   b  ", 1), "b");
  EXPECT_EQ(word("  a   b  ", 2), "");
  EXPECT_EQ(word("", 0), "");
  EXPECT_EQ(word("dhcp", 0), "dhcp");
}

// Entries are written as host, port, protocol; the cases pin when a host name can be chosen for
// the address and port the daemon reports, and when only the address is left.
TEST(LogTextTest, ServerHostIsTheProfileEntryTheAddressBelongsTo) {
  using Servers = std::vector<ClientAPI::RemoteEntry>;
  const std::string ip = "198.51.100.1";
  // No entries: only the address is known.
  EXPECT_EQ(serverHost({}, ip, "1194"), ip);
  // One entry: it is the server, whatever its port.
  EXPECT_EQ(serverHost(Servers{{"only.example.net", "443", ""}}, ip, "1194"), "only.example.net");
  // The entry written as the address.
  EXPECT_EQ(serverHost(Servers{{"a.example.net", "1194", ""}, {ip, "1194", ""}}, ip, "1194"), ip);
  // The only host on the reported port.
  EXPECT_EQ(
      serverHost(Servers{{"a.example.net", "443", "tcp"}, {"b.example.net", "1194", "udp"}}, ip, "1194"),
      "b.example.net");
  // Entries without a port can be on any port.
  EXPECT_EQ(serverHost(Servers{{"a.example.net", "443", ""}, {"b.example.net", "", ""}}, ip, "1194"),
            "b.example.net");
  // The same host twice is still one host.
  EXPECT_EQ(serverHost(Servers{{"a.example.net", "1194", ""}, {"a.example.net", "", "tcp"}}, ip, "1194"),
            "a.example.net");
  // Two hosts that can be meant: the address.
  EXPECT_EQ(serverHost(Servers{{"a.example.net", "", ""}, {"b.example.net", "", ""}}, ip, "1194"), ip);
  // No host on that port: the address.
  EXPECT_EQ(serverHost(Servers{{"a.example.net", "443", ""}, {"b.example.net", "443", ""}}, ip, "1194"), ip);
}

// Each line is expected to count as an error: most start with an error marker, and the last two
// carry none up front but end in "(errno=N)".
TEST(LogTextTest, ErrorLinesAreTheDaemonsReportsOfErrors) {
  for (
      const char* line : {
          "ERROR: Cannot allocate memory",
          "FATAL: Cannot allocate memory",
          "TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network connectivity)",
          "Options error: Unrecognized option or missing or extra parameter(s) in /dev/fd/3:40: bogus (2.6.14)",
          "OpenSSL: error:0A000086:SSL routines::certificate verify failed",
          "Cannot open TUN/TAP dev /dev/net/tun: No such file or directory (errno=2)",
          "TCP/UDP: Socket bind failed on local address [AF_INET]127.0.0.1:1194: Address already in use (errno=98)",
      }) {
    EXPECT_TRUE(isErrorLine(line)) << line;
  }
}

// Warnings and notes are not errors, and neither is a "code=" suffix, an errno with no digits, or
// an errno that is not at the end of the line.
TEST(LogTextTest, OtherLinesAreNoErrorLines) {
  for (const char* line : {
           "Protocol options: explicit-exit-notify 1, protocol-flags cc-exit tls-ekm dyn-tls-crypt",
           "Initialization Sequence Completed",
           "WARNING: No server certificate verification method has been enabled.",
           "NOTE: UID/GID downgrade will be delayed because of --client, --pull, or --up-delay",
           "read UDPv4 [ECONNREFUSED]: Connection refused (fd=5,code=111)",
           "Restart pause, 5 second(s)",
           "errors (errno=)",
           "(errno=12) is not at the end",
           "",
       }) {
    EXPECT_FALSE(isErrorLine(line)) << line;
  }
}

}  // namespace
}  // namespace openvpn::engine::daemon
