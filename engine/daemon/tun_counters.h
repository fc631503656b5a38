// The traffic of a run's tun devices, from the kernel's interface counters.
//
// A reconnection usually closes the tun device and opens a new one whose
// counters start at 0, so the totals add up every device the run has had.
// A device is told apart from its successor by its interface index: with
// persist-tun the same device lives on and keeps counting.
#ifndef OPENVPN_ENGINE_DAEMON_TUN_COUNTERS_H_
#define OPENVPN_ENGINE_DAEMON_TUN_COUNTERS_H_

#include <cstdint>
#include <optional>
#include <string>

namespace openvpn::engine::daemon {

class TunCounters {
 public:
  // Counted from the engine's side of the device: "in" is what the daemon
  // read from it, the packets this host sends into the tunnel (the
  // interface's transmit side); "out" is what the daemon wrote to it, the
  // packets the tunnel delivers to this host (the receive side).
  struct Totals {
    int64_t bytesIn = 0;
    int64_t bytesOut = 0;
    int64_t packetsIn = 0;
    int64_t packetsOut = 0;
  };

  // `interfaces` holds one directory per network interface, as
  // /sys/class/net does.
  explicit TunCounters(std::string interfaces = "/sys/class/net");

  // Starts following device `name` (it is up now).
  void deviceUp(const std::string& name);
  // Reads the followed device again; keeps the last reading when the device
  // is gone or has been replaced.
  void refresh();

  Totals totals() const;

 private:
  struct Reading {
    int64_t ifindex = 0;
    Totals totals;
  };
  std::optional<Reading> read(const std::string& name) const;

  std::string interfaces_;
  std::string device_;
  int64_t ifindex_ = 0;
  Totals finished_;  // devices that are gone
  Totals current_;   // the last reading of the followed device
};

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_TUN_COUNTERS_H_
