/*
 * Checks sourceAddressFor, which these cases show returns the local address a numeric IPv4 or IPv6
 * destination would be reached from, and an empty string for a host name, empty input or an
 * address with a port.
 */
#include "daemon/source_address.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace openvpn::engine::daemon {
namespace {

// Whether this machine can send to IPv6's loopback address at all.
bool ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(1194);
  // Connecting a datagram socket sends nothing and only picks a route, so a failure here means
  // this machine has no IPv6 loopback route.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

TEST(SourceAddressTest, LoopbackIsReachedFromLoopback) {
  EXPECT_EQ(sourceAddressFor("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(sourceAddressFor("127.0.0.53"), "127.0.0.1");
  if (ipv6Loopback()) {
    EXPECT_EQ(sourceAddressFor("::1"), "::1");
  }
}

TEST(SourceAddressTest, OnlyNumericAddressesAreLookedUp) {
  EXPECT_EQ(sourceAddressFor("localhost"), "");
  EXPECT_EQ(sourceAddressFor(""), "");
  EXPECT_EQ(sourceAddressFor("10.0.0.1:1194"), "");
}

}  // namespace
}  // namespace openvpn::engine::daemon
