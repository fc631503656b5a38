// The openvpn daemon as a child process.
//
// Started without a shell from an argument vector, with a minimal
// environment, standard input from /dev/null, standard output and error into
// one pipe, the profile readable as descriptor kConfigFd (a memory file, so
// it never touches the disk and can be read again) and no other descriptor
// of this process. Before the program's first instruction the child holds
// the capabilities of its Confinement alone, has no_new_privs (neither it nor
// anything it runs can gain a privilege by exec: a set-user-ID program, file
// capabilities), a core limit of 0 that it cannot raise, and the file-system
// ruleset it was given.
#ifndef OPENVPN_ENGINE_DAEMON_DAEMON_PROCESS_H_
#define OPENVPN_ENGINE_DAEMON_DAEMON_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "daemon/file_system_ruleset.h"
#include "daemon/launch_plan.h"
#include "daemon/unique_fd.h"

namespace openvpn::engine::daemon {

// Why the program was not started.
struct ChildFailure {
  // The child could not open Confinement::device; `error` says why.
  bool device = false;
  int error = 0;
  std::string message;  // what failed, naming the program
};

class DaemonProcess {
 public:
  static constexpr int kConfigFd = 3;

  // Starts args[0] held to `confinement` and `ruleset`. Returns once the
  // program runs or the child has failed, whatever other children of this
  // process hold.
  static tl::expected<DaemonProcess, ChildFailure> start(const std::vector<std::string>& args,
                                                         const std::string& configText,
                                                         const Confinement& confinement,
                                                         const FileSystemRuleset& ruleset);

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
