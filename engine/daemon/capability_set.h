// Linux capabilities as a set of bits: bit n is capability n (CAP_NET_ADMIN
// is 12), as the kernel numbers them.
#ifndef OPENVPN_ENGINE_DAEMON_CAPABILITY_SET_H_
#define OPENVPN_ENGINE_DAEMON_CAPABILITY_SET_H_

#include <cstdint>

namespace openvpn::engine::daemon {

using CapabilitySet = uint64_t;

constexpr CapabilitySet capabilityBit(int number) { return CapabilitySet{1} << number; }

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_CAPABILITY_SET_H_
