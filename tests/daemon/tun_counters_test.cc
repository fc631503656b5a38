/*
 * Drives TunCounters against a temporary directory shaped like /sys/class/net. Each test writes an
 * interface's ifindex and statistics files, reports the device with deviceUp or rereads it with
 * refresh, then checks the four totals. Together the tests fix when one device's readings replace
 * each other and when a successor device's readings add onto the previous one's last reading.
 */
#include "daemon/tun_counters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace openvpn::engine::daemon {
namespace {

namespace fs = std::filesystem;

// A directory laid out like /sys/class/net. Values are given in the
// engine's order: transmit (what the daemon reads), then receive.
class FakeInterfaces {
 public:
  FakeInterfaces() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-tun-counters-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the pattern's own buffer, so root_ names a fresh
    // directory that the destructor removes.
    root_ = ::mkdtemp(pattern.data());
  }
  ~FakeInterfaces() { fs::remove_all(root_); }

  const std::string& root() const { return root_; }

  void set(const std::string& name, int ifindex, int64_t txBytes, int64_t rxBytes, int64_t txPackets,
           int64_t rxPackets) {
    fs::create_directories(root_ + "/" + name + "/statistics");
    // A different ifindex under the same name is what marks a new device in the tests below.
    write(name + "/ifindex", ifindex);
    write(name + "/statistics/rx_bytes", rxBytes);
    write(name + "/statistics/tx_bytes", txBytes);
    write(name + "/statistics/rx_packets", rxPackets);
    write(name + "/statistics/tx_packets", txPackets);
  }
  void remove(const std::string& name) { fs::remove_all(root_ + "/" + name); }

 private:
  void write(const std::string& path, int64_t value) { std::ofstream(root_ + "/" + path) << value << "\n"; }
  std::string root_;
};

void expectTotals(const TunCounters& counters, int64_t bytesIn, int64_t bytesOut, int64_t packetsIn,
                  int64_t packetsOut) {
  auto t = counters.totals();
  EXPECT_EQ(t.bytesIn, bytesIn);
  EXPECT_EQ(t.bytesOut, bytesOut);
  EXPECT_EQ(t.packetsIn, packetsIn);
  EXPECT_EQ(t.packetsOut, packetsOut);
}

// The host's outgoing packets are what the daemon reads from the device:
// the interface's transmit side is "in".
TEST(TunCounters, InIsTheTransmitSideOutTheReceiveSide) {
  FakeInterfaces sys;
  TunCounters counters(sys.root());
  sys.set("tun0", 7, 73776, 3504, 61, 7);
  counters.deviceUp("tun0");
  expectTotals(counters, 73776, 3504, 61, 7);
}

TEST(TunCounters, FollowsTheDeviceAndSumsItsSuccessors) {
  FakeInterfaces sys;
  TunCounters counters(sys.root());
  expectTotals(counters, 0, 0, 0, 0);

  sys.set("tun0", 7, 100, 50, 2, 1);
  counters.deviceUp("tun0");
  expectTotals(counters, 100, 50, 2, 1);
  sys.set("tun0", 7, 300, 80, 5, 3);
  counters.refresh();
  expectTotals(counters, 300, 80, 5, 3);

  // Reconnected: a new device of the same name starts at 0.
  sys.set("tun0", 9, 10, 20, 1, 1);
  counters.refresh();
  // The replacement's readings are not taken in until deviceUp, so the totals stay at the old
  // device's last reading.
  expectTotals(counters, 300, 80, 5, 3);
  counters.deviceUp("tun0");
  // The new device adds onto the old one's last reading: 300+10, 80+20, 5+1 and 3+1.
  expectTotals(counters, 310, 100, 6, 4);
  sys.set("tun0", 9, 40, 20, 3, 1);
  counters.refresh();
  // Later readings of the same device replace its share: 300+40 bytes in and 5+3 packets in.
  expectTotals(counters, 340, 100, 8, 4);
}

TEST(TunCounters, KeptDeviceIsNotCountedTwice) {
  FakeInterfaces sys;
  TunCounters counters(sys.root());
  sys.set("tun1", 4, 100, 100, 1, 1);
  counters.deviceUp("tun1");
  sys.set("tun1", 4, 150, 120, 2, 2);
  // Same ifindex, so the second reading replaces the first: 150 rather than 100+150.
  counters.deviceUp("tun1");
  expectTotals(counters, 150, 120, 2, 2);
}

TEST(TunCounters, GoneDeviceKeepsItsLastReading) {
  FakeInterfaces sys;
  TunCounters counters(sys.root());
  sys.set("tun0", 3, 70, 60, 4, 3);
  counters.deviceUp("tun0");
  sys.remove("tun0");
  counters.refresh();
  expectTotals(counters, 70, 60, 4, 3);
  sys.set("tun2", 5, 1, 2, 3, 4);
  counters.deviceUp("tun2");
  // 70+1, 60+2, 4+3 and 3+4, so the removed device's last reading stays in the sum.
  expectTotals(counters, 71, 62, 7, 7);
}

TEST(TunCounters, NamesOutsideTheDirectoryAreNotRead) {
  FakeInterfaces sys;
  sys.set("real", 2, 5, 5, 5, 5);
  TunCounters counters(sys.root() + "/sub");
  for (const char* name : {"../real", "..", "a/b", ""}) {
    counters.deviceUp(name);
    expectTotals(counters, 0, 0, 0, 0);
  }
}

}  // namespace
}  // namespace openvpn::engine::daemon
