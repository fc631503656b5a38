// The openvpn daemon as a child process.
//
// Started without a shell from an argument vector, with a minimal
// environment, standard input from /dev/null, standard output and error into
// one pipe, the profile readable as descriptor kConfigFd (a memory file, so
// it never touches the disk and can be read again) and no other descriptor
// of this process.
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_PROCESS_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "daemon/unique_fd.h"

namespace openvpn::engine::daemon {

class DaemonProcess {
 public:
  static constexpr int kConfigFd = 3;

  // Starts args[0]. The error says what failed, naming the program.
  static tl::expected<DaemonProcess, std::string> start(const std::vector<std::string>& args,
                                                        const std::string& configText);

  DaemonProcess(DaemonProcess&& other) noexcept;
  DaemonProcess& operator=(DaemonProcess&&) = delete;
  DaemonProcess(const DaemonProcess&) = delete;
  // Kills and reaps the process when it is still there.
  ~DaemonProcess();

  pid_t pid() const { return pid_; }
  // The read end of the output pipe, non-blocking.
  int outputFd() const { return output_.get(); }
  // Readable once the process has ended; -1 when the kernel offers no
  // process descriptor (then poll tryReap()).
  int exitFd() const { return exitFd_.get(); }

  // Sends `signal` unless the process has been reaped.
  void signal(int signal);
  // Reaps the process if it has ended; true once it has. Its wait status
  // stays unknown when someone else in this process reaped it.
  bool tryReap();
  bool exited() const { return exited_; }
  std::optional<int> waitStatus() const { return status_; }

 private:
  DaemonProcess(pid_t pid, UniqueFd output, UniqueFd exitFd);

  pid_t pid_ = -1;
  UniqueFd output_;
  UniqueFd exitFd_;
  bool exited_ = false;
  std::optional<int> status_;
};

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_DAEMON_PROCESS_H_
