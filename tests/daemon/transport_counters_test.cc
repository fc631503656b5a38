// The run's transport totals fed with what openvpn 2.6.14 reported on real
// tunnels: ">BYTECOUNT" (the daemon's totals since it started) and the
// answers to "status" (the current connection's), in the order they came.
#include "daemon/transport_counters.h"

#include <gtest/gtest.h>

namespace openvpn::engine::daemon {
namespace {

using Totals = TransportCounters::Totals;

void expectTotals(const TransportCounters& counters, int64_t in, int64_t out) {
  EXPECT_EQ(counters.totals().bytesIn, in);
  EXPECT_EQ(counters.totals().bytesOut, out);
}

// The engine reads the connection just before it restarts the daemon, so
// the next connection starts where the last reading ended.
TEST(TransportCounters, SumsTheConnectionsOfARestartedDaemon) {
  TransportCounters counters;
  counters.daemonTotals({0, 0});  // at the first hold release
  counters.attemptStarted();
  counters.daemonTotals({2062, 2055});
  counters.connectionTotals({2134, 2055});
  expectTotals(counters, 2134, 2055);
  // 60 datagrams of 1200 bytes: the status answer has them at once.
  counters.connectionTotals({5734, 77247});
  expectTotals(counters, 5734, 77247);

  counters.restarted();
  counters.connectionTotals({0, 0});  // asked while the daemon holds
  expectTotals(counters, 5734, 77247);
  counters.attemptStarted();
  counters.connectionTotals({2133, 2055});
  // What the daemon's own totals said a moment later.
  expectTotals(counters, 7867, 79302);
  counters.daemonTotals({7867, 79302});
  counters.connectionTotals({5733, 14647});
  expectTotals(counters, 11467, 91894);
  counters.daemonTotals({11467, 91894});
  expectTotals(counters, 11467, 91894);
}

// Restarts the daemon made on its own (ping-restart, a SIGUSR1 from
// elsewhere), with traffic after the last reading.
TEST(TransportCounters, RestartOnTheDaemonsOwnLosesNothingItReported) {
  TransportCounters counters;
  counters.attemptStarted();
  counters.connectionTotals({5733, 77298});
  // The server stops answering; what goes out in the meantime is only in
  // the daemon's totals.
  counters.daemonTotals({6333, 112970});
  counters.daemonTotals({6333, 113050});
  expectTotals(counters, 6333, 113050);

  counters.restarted();  // ping-restart
  // Reported before the next attempt sends anything: the new base, exactly.
  counters.daemonTotals({6333, 113090});
  counters.attemptStarted();
  counters.daemonTotals({8394, 115148});
  counters.connectionTotals({2133, 2178});
  expectTotals(counters, 8466, 115268);  // the daemon's next report said so too

  // A restart with no report before the next attempt: the daemon's next
  // report and the reading after it bound the base from below.
  counters.restarted();
  counters.attemptStarted();
  counters.daemonTotals({12927, 134485});
  expectTotals(counters, 12927, 134485);
  counters.connectionTotals({2061, 2177});
  expectTotals(counters, 12927, 134485);
  counters.connectionTotals({2061, 2217});  // one keepalive out
  expectTotals(counters, 12927, 134525);    // as the daemon's next report
}

}  // namespace
}  // namespace openvpn::engine::daemon
