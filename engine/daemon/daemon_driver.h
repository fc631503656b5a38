// The data-plane driver: the openvpn daemon, started and observed through its
// management session.
//
// run() starts the daemon with the evaluated profile and runs a poll loop on
// the connect thread that reads the management session and the daemon's
// output, answers its holds, keeps the counters and delivers events. stop()
// and reconnect() only leave a request for that loop and wake it.
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_DRIVER_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_DRIVER_H_

#include <mutex>
#include <optional>
#include <string>

#include "daemon/unique_fd.h"
#include "openvpn/engine/driver.h"

namespace openvpn::engine::daemon {

class DaemonDriver final : public Driver {
 public:
  // `binary` is the daemon's path.
  explicit DaemonDriver(std::string binary);
  ~DaemonDriver() override;

  ClientAPI::ConnectResult run(Session& session) override;
  void stop() override;
  void reconnect(int seconds) override;

 private:
  class Run;
  friend class Run;

  struct Requests {
    bool stop = false;
    std::optional<int> reconnectSeconds;
  };
  Requests takeRequests();
  void wake();

  const std::string binary_;
  // Wakes the loop; lives as long as the driver so that stop() and
  // reconnect() stay safe after run() has returned.
  UniqueFd wake_;
  std::mutex mu_;
  Requests requests_;  // guarded by mu_
};

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_DAEMON_DRIVER_H_
