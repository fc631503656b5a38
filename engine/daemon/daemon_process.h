// The openvpn daemon as a child process.
//
// Started without a shell from an argument vector, with a minimal
// environment, standard input from /dev/null, standard output and error into
// one pipe, the profile readable as descriptor kConfigFd (a memory file, so
// it never touches the disk and can be read again) and no other descriptor
// of this process. It starts with no_new_privs set: neither it nor anything
// it runs can gain a privilege by exec (a set-user-ID program, file
// capabilities).
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_PROCESS_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "daemon/capability_set.h"
#include "daemon/unique_fd.h"

namespace openvpn::engine::daemon {

// What the child is limited to and must reach before the program starts.
struct ChildLimits {
  // When set, the program starts with these capabilities alone: the child
  // narrows its own sets to them and makes them ambient, so that exec hands
  // them on under any account.
  std::optional<CapabilitySet> capabilities;
  // A device the program must be able to open for reading and writing with
  // what it starts with; empty: none. Tried in the child, so that a program
  // that could not is never started.
  std::string device;
};

// Why the program was not started.
struct StartFailure {
  // The child could not open ChildLimits::device; `error` says why.
  bool device = false;
  int error = 0;
  std::string message;  // what failed, naming the program
};

class DaemonProcess {
 public:
  static constexpr int kConfigFd = 3;

  // Starts args[0] within `limits`.
  static tl::expected<DaemonProcess, StartFailure> start(const std::vector<std::string>& args,
                                                         const std::string& configText,
                                                         const ChildLimits& limits);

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
