// What the installation says about the openvpn daemon that the real driver
// runs.
#ifndef OPENVPN_ENGINE_DAEMON_SETTINGS_H_
#define OPENVPN_ENGINE_DAEMON_SETTINGS_H_

#include <string>
#include <tl/expected.hpp>

namespace openvpn::engine {

struct DaemonSettings {
  // The daemon's program.
  std::string binary = "/usr/sbin/openvpn";
  // The account a root daemon switches to once its tunnel is up; its primary
  // group goes with it.
  std::string user = "nobody";
};

// The settings, or why the installation's may not be used: then every run of
// the real driver fails with that reason and starts nothing.
using DaemonSettingsOrRefusal = tl::expected<DaemonSettings, std::string>;

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_DAEMON_SETTINGS_H_
