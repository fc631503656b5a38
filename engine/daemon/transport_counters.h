// The run's transport byte totals, from the daemon's two reports of them.
//
// ">BYTECOUNT" gives the daemon's totals since it started, but only when the
// daemon chooses to: when traffic passes after the interval, so the end of a
// burst can stay uncounted until the next packet. The answer to "status"
// comes on demand but counts only the current connection, from 0 again after
// every restart. So the run's totals are the daemon's totals when the
// current connection began (its base) plus the connection's own.
//
// The base is exact when the daemon reports its totals between a restart and
// the next attempt (it sends nothing then), or when the last connection was
// read after its last traffic. Otherwise it is the best lower bound the
// reports give: the totals may then lag by the traffic that went unread just
// before a restart the daemon made on its own, until the next report closes
// the gap, but they never run ahead of the traffic and never go down.
#ifndef OPENVPN_ENGINE_DAEMON_TRANSPORT_COUNTERS_H_
#define OPENVPN_ENGINE_DAEMON_TRANSPORT_COUNTERS_H_

#include <cstdint>
#include <optional>

namespace openvpn::engine::daemon {

class TransportCounters {
 public:
  struct Totals {
    int64_t bytesIn = 0;   // received from the server
    int64_t bytesOut = 0;  // sent to the server
  };

  // A ">BYTECOUNT" report: the daemon's totals since it started.
  void daemonTotals(Totals totals);
  // An answer to "status": the current connection's totals.
  void connectionTotals(Totals totals);
  // The daemon restarts: its connection counts start at 0 again, and it
  // sends nothing until attemptStarted().
  void restarted();
  // The daemon's next connection attempt is under way.
  void attemptStarted();

  Totals totals() const { return {in_.total, out_.total}; }

 private:
  // One direction.
  struct Count {
    int64_t base = 0;                  // the daemon's total when the connection began, or a lower bound
    int64_t total = 0;                 // the greatest total known so far
    std::optional<int64_t> sinceRead;  // a daemon total reported since the connection was last read

    void daemonTotal(int64_t value, bool quiet);
    void connectionTotal(int64_t value);
    void restarted();
  };

  Count in_;
  Count out_;
  // Between a restart and the next attempt; before the first one, too.
  bool quiet_ = true;
};

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_TRANSPORT_COUNTERS_H_
