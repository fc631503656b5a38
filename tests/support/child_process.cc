#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern "C" char** environ;

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the child does before its program runs, in order, and what a
// failure of each is reported as.
enum Step { kFollow, kDescriptors, kLimit, kEnter, kRemove, kExecute };
constexpr const char* kStepFailures[] = {
    "cannot follow the starting thread",  "cannot set up the descriptors of",
    "cannot set the descriptor limit of", "cannot enter the directory of",
    "cannot remove the directory of",     "cannot execute"};

std::string readFrom(const std::string& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// `name` as execve() needs it: itself when it holds a slash, else the first
// executable of that name in this process's PATH.
std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

int openOutput(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!changes.count(std::string(text.substr(0, text.find('='))))) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

pid_t childNamed(const std::string& name, pid_t parent) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold blanks, it ends at the last ')'.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return 0;
}

std::map<std::string, std::string> processStatus(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

std::string coreLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  const std::string name = "Max core file size";
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream fields(line.substr(name.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

std::vector<SocketRow> socketsOf(pid_t pid, const std::vector<std::string>& tables) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  auto port = [](const std::string& address) {
    return static_cast<int>(std::stol(address.substr(address.find(':') + 1), nullptr, 16));
  };
  std::vector<SocketRow> rows;
  for (const std::string& table : tables) {
    std::ifstream in(proc + "/net/" + table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (inodes.count(inode)) rows.push_back({port(local), port(remote), state});
    }
  }
  return rows;
}

ChildProcess::ChildProcess(Options options) {
  if (options.argv.empty()) throw std::runtime_error("no program to start");
  const std::string executable = resolve(options.executable.empty() ? options.argv[0] : options.executable);
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-child-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a directory for the output");
  directory_ = pattern;

  int out = openOutput(directory_ + "/out");
  int err = options.mergeErrors ? ::dup(out) : openOutput(directory_ + "/err");
  int in[2] = {-1, -1};
  bool made = out >= 0 && err >= 0 &&
              (options.inputPipe ? ::pipe2(in, O_CLOEXEC) == 0
                                 : (in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0);
  // The child reports a failed start through this pipe; exec closes it.
  int report[2] = {-1, -1};
  made = made && ::pipe2(report, O_CLOEXEC) == 0;
  if (!made) {
    for (int fd : {out, err, in[0], in[1], report[0], report[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("cannot prepare the descriptors of " + options.argv[0]);
  }

  rlimit descriptors{};
  if (options.softDescriptorLimit) {
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = *options.softDescriptorLimit;
  }
  std::vector<std::string> argv = options.argv;
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(options.environment);
  const char* dir = options.directory.empty() ? nullptr : options.directory.c_str();
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to the exec.
    auto fail = [&](Step step) {
      int what[2] = {step, errno};
      [[maybe_unused]] ssize_t n = ::write(report[1], what, sizeof what);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) fail(kFollow);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(kDescriptors);
    if (options.softDescriptorLimit && ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) fail(kLimit);
    if (dir && ::chdir(dir) != 0) fail(kEnter);
    if (dir && options.removeDirectory && ::rmdir(dir) != 0) fail(kRemove);
    ::execve(executable.c_str(), args.data(), envp.data());
    fail(kExecute);
  }
  int forkError = errno;
  for (int fd : {out, err, in[0], report[1]}) ::close(fd);
  input_ = in[1];
  if (pid_ < 0) {
    ::close(report[0]);
    closeInput();
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(forkError));
  }
  int what[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], what, sizeof what);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    wait(10s);
    closeInput();
    throw std::runtime_error(std::string(kStepFailures[what[0]]) + " " + executable + ": " +
                             std::strerror(what[1]));
  }
}

ChildProcess::~ChildProcess() {
  closeInput();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void ChildProcess::signal(int number) {
  if (!status_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

bool ChildProcess::running() { return !wait(0ms); }

std::string ChildProcess::output() const { return readFrom(directory_ + "/out", 0); }
std::string ChildProcess::errors() const { return readFrom(directory_ + "/err", 0); }
std::string ChildProcess::outputFrom(size_t offset) const { return readFrom(directory_ + "/out", offset); }

bool ChildProcess::awaitOutput(std::string_view text, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    // Read after the end is seen, so that its last words count.
    bool ended = !running();
    if (output().find(text) != std::string::npos) return true;
    if (ended || Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<std::string> ChildProcess::awaitLine(std::string_view prefix,
                                                   std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    bool ended = !running();
    std::istringstream lines(output());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix) && !lines.eof()) return line;
    }
    if (ended || Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool ChildProcess::send(std::string_view text) {
  if (input_ < 0) return false;
  // A program that has closed its input must not end the test with SIGPIPE.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  bool sent = true;
  while (!text.empty() && sent) {
    ssize_t n = ::write(input_, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      sent = false;
    }
  }
  timespec now{};
  while (::sigtimedwait(&pipeSignal, nullptr, &now) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return sent;
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

}  // namespace quorvel::testing
