#include "daemon/launch_plan.h"

#include <linux/capability.h>

#include "daemon/start_advice.h"

namespace openvpn::engine::daemon {
namespace {

constexpr CapabilitySet kNetAdmin = capabilityBit(CAP_NET_ADMIN);
constexpr CapabilitySet kAccountChange = capabilityBit(CAP_SETUID) | capabilityBit(CAP_SETGID);
constexpr CapabilitySet kSetPcap = capabilityBit(CAP_SETPCAP);

// Where the daemon finds its libraries, the system's settings (accounts,
// name service, its own defaults), the kernel's tables and its management
// socket; neither /home nor /root is among them.
constexpr const char* kSystemDirectories[] = {"/usr",  "/etc", "/lib", "/lib64", "/bin", "/sbin",
                                              "/proc", "/sys", "/dev", "/run",   "/tmp", "/var"};
// The only files it writes: its tun device, and /dev/null as a daemon's
// sink.
constexpr const char* kWritableDevices[] = {kTunDevice, "/dev/null"};

std::vector<PathRule> fileSystemRules(const std::string& program) {
  std::vector<PathRule> rules;
  for (const char* directory : kSystemDirectories) {
    rules.push_back({directory, kReadAccess | kExecuteAccess});
  }
  for (const char* device : kWritableDevices) {
    rules.push_back({device, kReadAccess | kWriteAccess | kDeviceControl});
  }
  // An installation may keep the daemon elsewhere.
  rules.push_back({program, kReadAccess | kExecuteAccess});
  return rules;
}

}  // namespace

tl::expected<LaunchPlan, StartFailure> launchPlan(const HostPrivileges& host, const DaemonSettings& settings,
                                                  const tl::expected<DaemonAccount, std::string>& account) {
  if ((host.capabilities & kNetAdmin) == 0) {
    return tl::unexpected(StartFailure{EventType::TUN_SETUP_FAILED, lacksNetAdmin(host)});
  }
  LaunchPlan plan;
  const bool switchesAccount = host.uid == 0 && (host.capabilities & kAccountChange) == kAccountChange;
  if (switchesAccount) {
    if (!account) return tl::unexpected(StartFailure{EventType::CLIENT_SETUP, account.error()});
    plan.account = *account;
    plan.confinement.capabilities = host.capabilities & (kNetAdmin | kAccountChange | kSetPcap);
  } else {
    plan.confinement.capabilities = kNetAdmin;
  }
  plan.confinement.ambient = host.uid != 0;
  plan.confinement.narrowBounding = (host.capabilities & kSetPcap) != 0;
  plan.confinement.device = kTunDevice;
  plan.fileSystem = fileSystemRules(settings.binary);
  return plan;
}

}  // namespace openvpn::engine::daemon
