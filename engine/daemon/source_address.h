// The address this host sends from to reach a server, which the daemon does
// not report for UDP.
#ifndef OPENVPN_ENGINE_DAEMON_SOURCE_ADDRESS_H_
#define OPENVPN_ENGINE_DAEMON_SOURCE_ADDRESS_H_

#include <string>

namespace openvpn::engine::daemon {

// The local address the kernel chooses for traffic to the numeric address
// `ip` (IPv4 or IPv6); empty when `ip` is not numeric or has no route. A
// connected UDP socket sends nothing but makes the kernel choose it.
std::string sourceAddressFor(const std::string& ip);

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_SOURCE_ADDRESS_H_
