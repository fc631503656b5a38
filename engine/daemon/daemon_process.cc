#include "daemon/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/system_error.h"

namespace openvpn::engine::daemon {
namespace {

// Descriptors handed to the child are first moved to 10 or above, so that
// placing them at 0 to 3 never overwrites one that is still to be placed.
tl::expected<UniqueFd, int> highCopy(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (copy < 0) return tl::unexpected(errno);
  return UniqueFd(copy);
}

tl::expected<UniqueFd, std::string> profileMemoryFile(const std::string& text) {
  UniqueFd fd(::memfd_create("quorvel-profile", MFD_CLOEXEC));
  if (!fd) return tl::unexpected(systemError("cannot create the profile's memory file", errno));
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(systemError("cannot write the profile's memory file", errno));
    written += static_cast<size_t>(n);
  }
  return fd;
}

// Undoes what the spawn attributes own when leaving start().
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

tl::expected<DaemonProcess, std::string> DaemonProcess::start(const std::vector<std::string>& args,
                                                              const std::string& configText) {
  if (args.empty()) return tl::unexpected(std::string("no program to start"));
  const std::string& program = args.front();

  auto config = profileMemoryFile(configText);
  if (!config) return tl::unexpected(config.error());
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return tl::unexpected(systemError("cannot open /dev/null", errno));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return tl::unexpected(systemError("cannot create the daemon's output pipe", errno));
  }
  UniqueFd outputRead(pipeFds[0]);
  UniqueFd outputWrite(pipeFds[1]);

  auto configHigh = highCopy(config->get());
  auto nullHigh = highCopy(devNull.get());
  auto writeHigh = highCopy(outputWrite.get());
  if (!configHigh || !nullHigh || !writeHigh) {
    return tl::unexpected(systemError("cannot prepare the daemon's descriptors", errno));
  }

  SpawnSetup spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, nullHigh->get(), 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, writeHigh->get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, writeHigh->get(), 2);
  posix_spawn_file_actions_adddup2(&spawn.actions, configHigh->get(), kConfigFd);
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, kConfigFd + 1);
  // The caller's blocked or ignored signals must not reach the daemon, which
  // is stopped and restarted by signals.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  // A process group of its own: a terminal's Ctrl-C goes to the host alone,
  // which then stops the tunnel in order.
  posix_spawnattr_setpgroup(&spawn.attributes, 0);
  posix_spawnattr_setflags(&spawn.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};

  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), envp);
  if (error != 0) return tl::unexpected(systemError("cannot run the tunnel daemon " + program, error));

  int flags = ::fcntl(outputRead.get(), F_GETFL);
  ::fcntl(outputRead.get(), F_SETFL, flags | O_NONBLOCK);
  UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return DaemonProcess(pid, std::move(outputRead), std::move(exitFd));
}

DaemonProcess::DaemonProcess(pid_t pid, UniqueFd output, UniqueFd exitFd)
    : pid_(pid), output_(std::move(output)), exitFd_(std::move(exitFd)) {}

DaemonProcess::DaemonProcess(DaemonProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::move(other.output_)),
      exitFd_(std::move(other.exitFd_)),
      exited_(other.exited_),
      status_(other.status_) {}

DaemonProcess::~DaemonProcess() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void DaemonProcess::signal(int signal) {
  if (pid_ > 0 && !exited_) ::kill(pid_, signal);
}

bool DaemonProcess::tryReap() {
  if (pid_ <= 0 || exited_) return exited_;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  exited_ = true;
  if (result == pid_) status_ = status;
  return true;
}

}  // namespace openvpn::engine::daemon
