/*
 * Keeps traffic totals for a run's tun devices from the per-interface counter files under a
 * directory such as /sys/class/net. deviceUp switches to a device and folds the previous device's
 * last reading into finished_, unless the same name and index come back. refresh re-reads only the
 * followed device, and totals adds finished_ and current_.
 */
#include "daemon/tun_counters.h"

#include <charconv>
#include <fstream>
#include <utility>

namespace openvpn::engine::daemon {
namespace {

std::optional<int64_t> readNumber(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // At least one leading digit is needed; text after the digits is ignored and a negative count is
  // refused.
  if (ec != std::errc() || end == text.data() || value < 0) return std::nullopt;
  return value;
}

TunCounters::Totals add(const TunCounters::Totals& a, const TunCounters::Totals& b) {
  return {a.bytesIn + b.bytesIn, a.bytesOut + b.bytesOut, a.packetsIn + b.packetsIn,
          a.packetsOut + b.packetsOut};
}

}  // namespace

TunCounters::TunCounters(std::string interfaces) : interfaces_(std::move(interfaces)) {}

std::optional<TunCounters::Reading> TunCounters::read(const std::string& name) const {
  // A name that could leave the interfaces directory is nobody's device.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  const std::string dir = interfaces_ + "/" + name;
  auto ifindex = readNumber(dir + "/ifindex");
  auto rxBytes = readNumber(dir + "/statistics/rx_bytes");
  auto txBytes = readNumber(dir + "/statistics/tx_bytes");
  auto rxPackets = readNumber(dir + "/statistics/rx_packets");
  auto txPackets = readNumber(dir + "/statistics/tx_packets");
  if (!ifindex || !rxBytes || !txBytes || !rxPackets || !txPackets) return std::nullopt;
  // The interface's transmit side becomes "in": tx_bytes 500 and rx_bytes 900 give bytesIn 500 and
  // bytesOut 900.
  return Reading{*ifindex, {*txBytes, *rxBytes, *txPackets, *rxPackets}};
}

void TunCounters::deviceUp(const std::string& name) {
  auto reading = read(name);
  // With the same name and index the device was kept and its counters went on, so the new reading
  // replaces current_ instead of being added.
  if (!device_.empty() && name == device_ && reading && reading->ifindex == ifindex_) {
    current_ = reading->totals;
    return;
  }
  finished_ = add(finished_, current_);
  device_ = name;
  ifindex_ = reading ? reading->ifindex : 0;
  current_ = reading ? reading->totals : Totals{};
}

void TunCounters::refresh() {
  if (device_.empty()) return;
  auto reading = read(device_);
  if (!reading) return;
  // A device that could not be read at deviceUp takes its index from the first good reading; a
  // different index later means a replacement, which is left to deviceUp.
  if (ifindex_ == 0) ifindex_ = reading->ifindex;
  if (reading->ifindex != ifindex_) return;
  current_ = reading->totals;
}

TunCounters::Totals TunCounters::totals() const { return add(finished_, current_); }

}  // namespace openvpn::engine::daemon
