// What the bridge's tests drive it with: its process, raw HTTP, its log.
#ifndef OSTREL_TESTS_HARNESS_H_
#define OSTREL_TESTS_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"

namespace ostrel::testing {

// The built bridge program.
std::string BridgePath();
// The same program built with limits a test can reach: a request head must
// arrive within kShortHeadTimeout, a body within kShortBodyTime and a
// second more for every kShortBodyRate bytes, and the bodies held at once
// share a budget of kSmallBodyBudget bytes.
std::string ShortLimitsBridgePath();
inline constexpr std::chrono::milliseconds kShortHeadTimeout{500};
inline constexpr std::chrono::milliseconds kShortBodyTime{3000};
inline constexpr std::uint64_t kShortBodyRate = 256 << 10;
inline constexpr std::uint64_t kSmallBodyBudget = 2 << 20;

// A private directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// One run of the bridge as a child process, its standard output and error
// going to files. Killed at destruction if still running.
class BridgeProcess {
 public:
  struct Launch {
    std::string executable = BridgePath();  // what is executed
    std::string argv0;                      // the program path it is given
    std::vector<std::string> args;
    std::string cwd;
    bool remove_cwd = false;                                    // delete the working directory before exec
    std::optional<unsigned long> soft_fd_limit = std::nullopt;  // a soft RLIMIT_NOFILE to start with
  };

  explicit BridgeProcess(Launch launch);

  pid_t pid() const { return process_.pid(); }

  // The exit status (128 + the signal when a signal ended it), or nullopt
  // if it is still running after `limit`.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The port the process listens on; 0 if it exits or does not listen in
  // time.
  int WaitForListeningPort(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // What /proc says of the running process: its threads; those of them it
  // started itself, named as the process is (the RPC library names its
  // own); and its established TCP connections with one end at `port` (the
  // connections it accepted on its own port, or those it made to a
  // server's).
  int Threads() const;
  int OwnThreads() const;
  int ConnectionsOn(int port) const;

  std::string Stdout() const { return process_.output(); }
  std::string Stderr() const { return process_.errors(); }

 private:
  TempDir scratch_;  // what the process is given apart from its working directory
  quorvel::testing::ChildProcess process_;
};

// What follows the "YYYY/MM/DD HH:MM:SS " that starts a log line; nullopt
// when the line does not start so.
std::optional<std::string> AfterTimestamp(std::string_view line);

// The messages of a service.log: each line without its date, time and
// source location.
std::vector<std::string> LogMessages(const std::string& log_path);

// One HTTP response as received.
struct HttpReply {
  std::string head;  // status line and header lines, CRLFs included
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (exact case); nullopt if none.
  std::optional<std::string> Header(std::string_view name) const;
  std::vector<std::string> HeaderNames() const;
};

// A raw TCP client, so that any bytes can be sent as a request.
class RawConnection {
 public:
  // Connects to `host` (an IPv4 or IPv6 literal) at `port`, from
  // `source` if given.
  RawConnection(const std::string& host, int port, const std::string& source = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Send(std::string_view bytes);
  void ShutdownWrite();
  // Reads one response framed by Content-Length (or by the close when it
  // has none); nullopt if the connection ends first.
  std::optional<HttpReply> ReadReply(bool head_request = false);
  // Everything until the peer closes.
  std::string ReadAll();
  // True when the peer has closed (reads end of stream within `limit`).
  bool PeerClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when nothing has arrived yet and the peer has not closed: a look,
  // not a wait.
  bool NothingYet();
  // True when something has arrived, or the peer has closed, within `limit`.
  bool Readable(std::chrono::milliseconds limit);

 private:
  bool Fill();
  int fd_ = -1;
  std::string pending_;
};

// Sends `request` on a new connection to 127.0.0.1 and reads one reply.
HttpReply Exchange(int port, std::string_view request);

// Polls `done` until it holds; false if it never does within a limit far
// beyond any wait the bridge is expected to take.
template <class Condition>
bool Eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_HARNESS_H_
