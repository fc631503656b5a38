/*
 * Builds the daemon driver as the default driver, handing it the settings or the refusal as given.
 */
#include "daemon/daemon_driver.h"

namespace openvpn::engine {

std::unique_ptr<Driver> makeDefaultDriver(DaemonSettingsOrRefusal daemon) {
  return std::make_unique<daemon::DaemonDriver>(std::move(daemon));
}

}  // namespace openvpn::engine
