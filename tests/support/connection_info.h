// A connection report with every value set, for the scripted tunnels of the
// engine and SDK tests.
#ifndef QUORVEL_TESTS_SUPPORT_CONNECTION_INFO_H_
#define QUORVEL_TESTS_SUPPORT_CONNECTION_INFO_H_

#include <string>

#include "openvpn/client_api.h"

namespace quorvel::testing {

// The server is the one the test backend's configuration names.
inline openvpn::ClientAPI::ConnectionInfo connectionInfo(const std::string& serverHost = "vpn1.quorvel.test",
                                                         const std::string& user = "alice") {
  openvpn::ClientAPI::ConnectionInfo info;
  info.user = user;
  info.serverHost = serverHost;
  info.serverPort = "1194";
  info.serverProto = "UDPv4";
  info.serverIp = "192.0.2.10";
  info.vpnIp4 = "10.8.0.6";
  info.vpnIp6 = "fd00:8::6";
  info.gateway4 = "10.8.0.1";
  info.gateway6 = "fd00:8::1";
  info.clientIp = "198.51.100.7";
  info.tunName = "tun0";
  return info;
}

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SUPPORT_CONNECTION_INFO_H_
