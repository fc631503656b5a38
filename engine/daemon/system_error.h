// The text of a failed system call.
#ifndef OPENVPN_ENGINE_DAEMON_SYSTEM_ERROR_H_
#define OPENVPN_ENGINE_DAEMON_SYSTEM_ERROR_H_

#include <cstring>
#include <string>

namespace openvpn::engine::daemon {

// "<what>: <strerror(error)>".
inline std::string systemError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_SYSTEM_ERROR_H_
