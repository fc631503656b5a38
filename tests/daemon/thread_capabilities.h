// The calling thread's capabilities, for tests that play a host holding
// fewer than the test process. Capabilities belong to a thread: a thread that
// drops some leaves the rest of the process as it was.
#ifndef QUORVEL_TESTS_DAEMON_THREAD_CAPABILITIES_H_
#define QUORVEL_TESTS_DAEMON_THREAD_CAPABILITIES_H_

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "daemon/capability_set.h"
#include "daemon/host_privileges.h"

namespace openvpn::engine::daemon {

// Whether the calling thread can hand all of `wanted` on to a program it
// starts, as a host would.
inline bool canHandOn(CapabilitySet wanted) {
  auto host = hostPrivileges();
  return host && (host->capabilities & wanted) == wanted;
}

// Takes `dropped` out of the calling thread's permitted, effective and
// inheritable sets for good; false when the kernel refuses.
inline bool dropCapabilities(CapabilitySet dropped) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
    auto keep = ~static_cast<uint32_t>(dropped >> (32 * i));
    data[i].permitted &= keep;
    data[i].effective &= keep;
    data[i].inheritable &= keep;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace openvpn::engine::daemon

#endif  // QUORVEL_TESTS_DAEMON_THREAD_CAPABILITIES_H_
