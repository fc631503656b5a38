#include "daemon/transport_counters.h"

#include <algorithm>

namespace openvpn::engine::daemon {

void TransportCounters::Count::daemonTotal(int64_t value, bool quiet) {
  total = std::max(total, value);
  // While the daemon sends nothing, its total is where the next connection
  // starts from.
  if (quiet) base = std::max(base, value);
  sinceRead = std::max(sinceRead.value_or(0), value);
}

void TransportCounters::Count::connectionTotal(int64_t value) {
  // The connection has counted at least as much since that report as
  // before it, so the report less this reading bounds the base from below.
  if (sinceRead) base = std::max(base, *sinceRead - value);
  sinceRead.reset();
  total = std::max(total, base + value);
}

void TransportCounters::Count::restarted() {
  // Everything known so far was counted before the new connection began.
  base = std::max(base, total);
  sinceRead.reset();
}

void TransportCounters::daemonTotals(Totals totals) {
  in_.daemonTotal(totals.bytesIn, quiet_);
  out_.daemonTotal(totals.bytesOut, quiet_);
}

void TransportCounters::connectionTotals(Totals totals) {
  in_.connectionTotal(totals.bytesIn);
  out_.connectionTotal(totals.bytesOut);
}

void TransportCounters::restarted() {
  in_.restarted();
  out_.restarted();
  quiet_ = true;
}

void TransportCounters::attemptStarted() { quiet_ = false; }

}  // namespace openvpn::engine::daemon
