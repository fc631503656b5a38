// A program that a test or benchmark runs as a child process.
//
// Started without a shell from an argument vector. Its standard output and
// error go to files of its own (one file when merged), never to a pipe, so
// that a program that writes much never blocks on a test that is not
// reading; the test reads them as they grow. Standard input is /dev/null or
// a pipe the test writes to. The program starts with default signal
// dispositions and an empty signal mask, and is killed when the thread that
// started it ends, so that a test that crashes takes its programs along.
// Whatever still runs at destruction is killed and reaped.
#ifndef QUORVEL_TESTS_SUPPORT_CHILD_PROCESS_H_
#define QUORVEL_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

// This process's environment as "NAME=value" entries, with `changes`
// replacing or adding entries.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes = {});

// A child of `parent` (by default this process) whose program is called
// `name` (as /proc gives its name), or 0 when there is none: one that a
// library started for it.
pid_t childNamed(const std::string& name, pid_t parent = ::getpid());

// The fields of /proc/<pid>/status by name, e.g. "Uid" -> "65534 65534 65534
// 65534" (with the tabs the kernel writes); empty when there is no such
// process.
std::map<std::string, std::string> processStatus(pid_t pid);

// The soft and hard core-file limits of `pid` as /proc shows them, e.g. "0 0"
// or "0 unlimited"; empty when there is no such process.
std::string coreLimits(pid_t pid);

// A socket of a process, as its network namespace's table lists it.
struct SocketRow {
  int localPort = 0;
  int remotePort = 0;
  std::string state;  // hex, e.g. "0A" listening, "01" established (TCP)
};

// The sockets of `pid` in the tables /proc/<pid>/net/<table> that `tables`
// names ("tcp", "tcp6", "udp", "udp6"): those whose inode is one of its
// descriptors.
std::vector<SocketRow> socketsOf(pid_t pid, const std::vector<std::string>& tables);

class ChildProcess {
 public:
  struct Options {
    // argv[0] is what the program is told it is.
    std::vector<std::string> argv{};
    // What is run: a path, or a name looked up in PATH; empty: argv[0].
    std::string executable{};
    std::vector<std::string> environment = environmentWith();
    // The working directory; empty: this process's.
    std::string directory{};
    // Removes `directory` once the program is in it, before it starts.
    bool removeDirectory = false;
    // Standard error goes into the same file as standard output.
    bool mergeErrors = true;
    // Standard input is a pipe for send(); else /dev/null.
    bool inputPipe = false;
    // A soft limit on open descriptors to start with; else this process's.
    std::optional<unsigned long> softDescriptorLimit = std::nullopt;
  };

  // Throws std::runtime_error, naming the program, when it cannot start.
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number);

  // The exit status (128 + the signal, when a signal ended it) once the
  // program has ended within `timeout`; nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

  // What the program has written so far to standard output (and error,
  // when merged), and to its separate standard error.
  std::string output() const;
  std::string errors() const;
  // What output() holds from byte `offset` on, read without the bytes before.
  std::string outputFrom(size_t offset) const;
  // Waits until output() holds `text`; false when the program ends without
  // it or `timeout` passes.
  bool awaitOutput(std::string_view text, std::chrono::milliseconds timeout);
  // The first complete output line that starts with `prefix`, within
  // `timeout`.
  std::optional<std::string> awaitLine(std::string_view prefix, std::chrono::milliseconds timeout);

  // Writes to the program's standard input; false when it is closed.
  bool send(std::string_view text);
  void closeInput();

 private:
  std::string directory_;  // the output files'
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SUPPORT_CHILD_PROCESS_H_
