#include "daemon/daemon_driver.h"

namespace openvpn::engine {

std::unique_ptr<Driver> makeDefaultDriver(const std::string& daemonBinary) {
  return std::make_unique<daemon::DaemonDriver>(daemonBinary);
}

}  // namespace openvpn::engine
