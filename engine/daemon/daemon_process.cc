#include "daemon/daemon_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "daemon/system_error.h"

namespace openvpn::engine::daemon {
namespace {

// ThreadSanitizer makes vfork a fork, after which this thread goes on
// before the child has exec'd or failed: there the start waits for the end of
// the start-up pipe instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kVforkWaitsForTheChild = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kVforkWaitsForTheChild = false;
#else
constexpr bool kVforkWaitsForTheChild = true;
#endif
#else
constexpr bool kVforkWaitsForTheChild = true;
#endif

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

// The steps of the child between vfork and exec; the one that fails is
// reported to the parent with its errno.
enum class ChildStep : int {
  Signals,
  ProcessGroup,
  Descriptors,
  BoundingSet,
  Capabilities,
  NoNewPrivileges,
  CoreLimit,
  FileSystem,
  Device,
  Exec
};

struct ChildReport {
  ChildStep step;
  int error;
};

// Everything the child uses, made before the vfork: after it the child may
// only make system calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int input;    // becomes 0
  int output;   // becomes 1 and 2
  int config;   // becomes kConfigFd
  int report;   // closes at exec
  int ruleset;  // the Landlock ruleset, closes at exec; -1: none
  CapabilitySet capabilities;
  bool ambient;
  bool narrowBounding;
  const char* device;  // nullptr: none
};

[[noreturn]] void childFailed(const ChildPlan& plan, ChildStep step) {
  ChildReport report{step, errno};
  [[maybe_unused]] ssize_t n = ::write(plan.report, &report, sizeof(report));
  ::_exit(127);
}

bool setCapabilities(CapabilitySet capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
    auto word = static_cast<uint32_t>(capabilities >> (32 * i));
    data[i].effective = data[i].permitted = data[i].inheritable = word;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Drops from the bounding set every capability outside `kept`, which needs
// CAP_SETPCAP in the effective set while it does.
bool narrowBoundingSet(CapabilitySet kept) {
  if (!setCapabilities(kept | capabilityBit(CAP_SETPCAP))) return false;
  for (int number = 0; number < 64; ++number) {
    if ((kept & capabilityBit(number)) != 0) continue;
    if (::prctl(PR_CAPBSET_READ, number, 0, 0, 0) < 0) break;  // past the last the kernel knows
    if (::prctl(PR_CAPBSET_DROP, number, 0, 0, 0) != 0) return false;
  }
  return true;
}

// The program gets exactly `capabilities` as its permitted, effective and
// inheritable sets, and as its ambient set when `ambient`. With
// no_new_privs, exec gives a root program no more than it held before, so a
// root child is limited to them too.
bool limitCapabilities(CapabilitySet capabilities, bool ambient) {
  if (!setCapabilities(capabilities)) return false;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
  for (int number = 0; ambient && number < 64; ++number) {
    if ((capabilities & capabilityBit(number)) == 0) continue;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, number, 0, 0) != 0) return false;
  }
  return true;
}

// Closes every descriptor from `from` on but `keep` and `also` (-1: none),
// both at least `from`.
bool closeFrom(int from, int keep, int also) {
  int kept[2] = {keep, also};
  if (also >= 0 && also < keep) std::swap(kept[0], kept[1]);
  int next = from;
  for (int fd : kept) {
    if (fd < 0) continue;
    if (fd > next && ::close_range(static_cast<unsigned>(next), static_cast<unsigned>(fd - 1), 0) != 0) {
      return false;
    }
    next = fd + 1;
  }
  return ::close_range(static_cast<unsigned>(next), ~0U, 0) == 0;
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  // The parent blocked every signal around the vfork, so no handler of the
  // host runs here. The daemon is stopped and restarted by signals: none
  // that the host ignores or blocks may stay so.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &byDefault, nullptr);
  }
  // A process group of its own: a terminal's Ctrl-C goes to the host alone,
  // which then stops the tunnel in order.
  if (::setpgid(0, 0) != 0) childFailed(plan, ChildStep::ProcessGroup);
  if (::dup2(plan.input, 0) < 0 || ::dup2(plan.output, 1) < 0 || ::dup2(plan.output, 2) < 0 ||
      ::dup2(plan.config, DaemonProcess::kConfigFd) < 0) {
    childFailed(plan, ChildStep::Descriptors);
  }
  // Every other descriptor of the host is closed; the report's and the
  // ruleset's close at exec.
  if (!closeFrom(DaemonProcess::kConfigFd + 1, plan.report, plan.ruleset)) {
    childFailed(plan, ChildStep::Descriptors);
  }
  if (plan.narrowBounding && !narrowBoundingSet(plan.capabilities)) childFailed(plan, ChildStep::BoundingSet);
  if (!limitCapabilities(plan.capabilities, plan.ambient)) childFailed(plan, ChildStep::Capabilities);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFailed(plan, ChildStep::NoNewPrivileges);
  // Its memory holds the client's key; a hard limit of 0 cannot be raised
  // without a privilege it does not have.
  const rlimit noCore{0, 0};
  if (::setrlimit(RLIMIT_CORE, &noCore) != 0) childFailed(plan, ChildStep::CoreLimit);
  // Needs no_new_privs, set above.
  if (plan.ruleset >= 0 && ::syscall(SYS_landlock_restrict_self, plan.ruleset, 0) != 0) {
    childFailed(plan, ChildStep::FileSystem);
  }
  // Opened as the program will open it: with its capabilities, on its
  // file system.
  if (plan.device) {
    int device = ::open(plan.device, O_RDWR | O_CLOEXEC);
    if (device < 0) childFailed(plan, ChildStep::Device);
    ::close(device);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) childFailed(plan, ChildStep::Signals);
  ::execve(plan.program, plan.argv, plan.envp);
  childFailed(plan, ChildStep::Exec);
}

// The child's pid once it has exec'd or failed; -1 with errno when there is
// none. Not posix_spawn, which cannot set the capabilities and
// no_new_privs. vfork, not fork: the host's memory is neither copied nor are
// its fork handlers run, which made a fork in a host with gRPC's threads
// cost several milliseconds. The child borrows this thread's memory and
// stack until it execs, so it makes only system calls, with every signal
// blocked, and this frame holds nothing else that it could clobber.
//
// vfork suspends this thread until the child has exec'd or exited, so on
// return a failed step's report is already in the pipe. Nothing waits for
// the pipe's end, which a child that another thread of the host forks
// meanwhile would hold open for as long as it lives.
[[gnu::noinline]] pid_t startChild(const ChildPlan& plan) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return pid;
}

std::string childStepFailure(ChildStep step, const std::string& program, const std::string& device) {
  switch (step) {
    case ChildStep::Signals:
      return "cannot reset the tunnel daemon's signals";
    case ChildStep::ProcessGroup:
      return "cannot give the tunnel daemon a process group of its own";
    case ChildStep::Descriptors:
      return "cannot hand the tunnel daemon its descriptors";
    case ChildStep::BoundingSet:
      return "cannot narrow the tunnel daemon's bounding set";
    case ChildStep::Capabilities:
      return "cannot limit the tunnel daemon to its capabilities";
    case ChildStep::NoNewPrivileges:
      return "cannot deny the tunnel daemon new privileges";
    case ChildStep::CoreLimit:
      return "cannot turn off the tunnel daemon's core dumps";
    case ChildStep::FileSystem:
      return "cannot confine the tunnel daemon's file system";
    case ChildStep::Device:
      return "cannot open " + device + " for reading and writing";
    case ChildStep::Exec:
      break;
  }
  return "cannot run the tunnel daemon " + program;
}

ChildFailure childFailure(const std::string& message, int error) {
  return ChildFailure{false, error, systemError(message, error)};
}

}  // namespace

tl::expected<DaemonProcess, ChildFailure> DaemonProcess::start(const std::vector<std::string>& args,
                                                               const std::string& configText,
                                                               const Confinement& confinement,
                                                               const FileSystemRuleset& ruleset) {
  if (args.empty()) return tl::unexpected(ChildFailure{false, 0, "no program to start"});
  const std::string& program = args.front();

  auto config = profileMemoryFile(configText);
  if (!config) return tl::unexpected(ChildFailure{false, 0, config.error()});
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return tl::unexpected(childFailure("cannot open /dev/null", errno));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return tl::unexpected(childFailure("cannot create the daemon's output pipe", errno));
  }
  UniqueFd outputRead(pipeFds[0]);
  UniqueFd outputWrite(pipeFds[1]);
  // Read once the child has exec'd or failed, without waiting: see
  // startChild().
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return tl::unexpected(childFailure("cannot create the daemon's start-up pipe", errno));
  }
  UniqueFd reportRead(pipeFds[0]);
  UniqueFd reportWrite(pipeFds[1]);

  auto configHigh = highCopy(config->get());
  auto nullHigh = highCopy(devNull.get());
  auto writeHigh = highCopy(outputWrite.get());
  auto reportHigh = highCopy(reportWrite.get());
  auto rulesetHigh = ruleset.fd() < 0 ? tl::expected<UniqueFd, int>(UniqueFd()) : highCopy(ruleset.fd());
  if (!configHigh || !nullHigh || !writeHigh || !reportHigh || !rulesetHigh) {
    return tl::unexpected(childFailure("cannot prepare the daemon's descriptors", errno));
  }

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  const ChildPlan plan{.program = program.c_str(),
                       .argv = argv.data(),
                       .envp = envp,
                       .input = nullHigh->get(),
                       .output = writeHigh->get(),
                       .config = configHigh->get(),
                       .report = reportHigh->get(),
                       .ruleset = rulesetHigh->get(),
                       .capabilities = confinement.capabilities,
                       .ambient = confinement.ambient,
                       .narrowBounding = confinement.narrowBounding,
                       .device = confinement.device.empty() ? nullptr : confinement.device.c_str()};

  pid_t pid = startChild(plan);
  if (pid < 0) return tl::unexpected(childFailure("cannot start the tunnel daemon " + program, errno));

  if (!kVforkWaitsForTheChild) {
    // The report's write end closes in the child at exec: no report, no
    // failure.
    reportHigh->reset();
    reportWrite.reset();
    ::fcntl(reportRead.get(), F_SETFL, ::fcntl(reportRead.get(), F_GETFL) & ~O_NONBLOCK);
  }
  ChildReport report{};
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &report, sizeof(report));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(report))) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ChildFailure failure =
        childFailure(childStepFailure(report.step, program, confinement.device), report.error);
    failure.device = report.step == ChildStep::Device;
    return tl::unexpected(std::move(failure));
  }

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
