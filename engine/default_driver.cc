#include "daemon/daemon_driver.h"
#include "settings.h"

namespace openvpn::engine {

std::unique_ptr<Driver> makeDefaultDriver() {
  return std::make_unique<daemon::DaemonDriver>(quorvel::settings::openvpnBinary());
}

}  // namespace openvpn::engine
