// The data-plane driver: the openvpn daemon, started and observed through its
// management session.
//
// run() starts the daemon with the evaluated profile as its launch plan says
// and runs a poll loop on the connect thread that reads the management session and the daemon's
// output, answers its holds, keeps the counters and delivers events. stop()
// and reconnect() only leave a request for that loop and wake it.
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_DRIVER_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_DRIVER_H_

#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "daemon/daemon_process.h"
#include "daemon/launch_plan.h"
#include "daemon/management_endpoint.h"
#include "daemon/unique_fd.h"
#include "openvpn/engine/daemon_settings.h"
#include "openvpn/engine/driver.h"

namespace openvpn::engine::daemon {

class DaemonDriver final : public Driver {
 public:
  // With refused settings every run fails with their reason.
  explicit DaemonDriver(DaemonSettingsOrRefusal settings);
  ~DaemonDriver() override;

  ClientAPI::ConnectResult run(Session& session) override;
  void stop() override;
  void reconnect(int seconds) override;

 private:
  class Run;
  friend class Run;

  struct Started {
    DaemonProcess process;
    ManagementEndpoint endpoint;
  };
  // Carries out the launch plan; on failure nothing is left running.
  tl::expected<Started, StartFailure> start(Session& session);

  struct Requests {
    bool stop = false;
    std::optional<int> reconnectSeconds;
  };
  Requests takeRequests();
  void wake();

  const DaemonSettingsOrRefusal settings_;
  // Wakes the loop; lives as long as the driver so that stop() and
  // reconnect() stay safe after run() has returned.
  UniqueFd wake_;
  int wakeError_ = 0;  // why there is none
  std::mutex mu_;
  Requests requests_;  // guarded by mu_
};

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_DAEMON_DRIVER_H_
