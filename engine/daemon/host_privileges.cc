#include "daemon/host_privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "daemon/system_error.h"

namespace openvpn::engine::daemon {
namespace {

// The marks container runtimes leave, as systemd-detect-virt reads them
// without root: systemd-nspawn's and LXC's, podman's and Docker's.
bool inContainer() {
  for (const char* mark : {"/run/systemd/container", "/run/.containerenv", "/.dockerenv"}) {
    if (::access(mark, F_OK) == 0) return true;
  }
  return false;
}

}  // namespace

tl::expected<HostPrivileges, std::string> hostPrivileges() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return tl::unexpected(systemError("cannot read the host's capabilities", errno));
  }
  CapabilitySet permitted = data[0].permitted | (CapabilitySet{data[1].permitted} << 32);
  // A capability outside the bounding set cannot be made inheritable, nor
  // be given by exec to a root daemon.
  CapabilitySet bounding = 0;
  for (int number = 0; number < 64; ++number) {
    int held = ::prctl(PR_CAPBSET_READ, number, 0, 0, 0);
    if (held < 0) break;  // past the last capability the kernel knows
    if (held == 1) bounding |= capabilityBit(number);
  }
  HostPrivileges host{::geteuid(), permitted & bounding, {}, inContainer()};
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path));
  if (length > 0) host.program.assign(path, static_cast<size_t>(length));
  return host;
}

}  // namespace openvpn::engine::daemon
