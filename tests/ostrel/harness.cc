/*
 * Helpers for the bridge tests: they find the built bridge programs, make temporary directories,
 * and launch the bridge as a child process, adding ThreadSanitizer suppressions to its environment
 * when present. They inspect that child through /proc (threads, TCP sockets), strip log lines down
 * to their messages, and act as a raw TCP client. RawConnection keeps bytes read past one reply in
 * pending_, which ReadReply, ReadAll, Readable and NothingYet all consult. Errors in setup calls
 * throw std::runtime_error carrying the errno text.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Defined under ThreadSanitizer only (tsan_suppressions.cc).
extern "C" const char* __tsan_default_suppressions() __attribute__((weak));

namespace ostrel::testing {
namespace {

// errno is read here, so this must be called straight after the failing call, before anything else
// can reset errno.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Both the IPv6 and IPv4 tables are read, so a socket is found whichever family it uses.
std::vector<quorvel::testing::SocketRow> TcpRows(pid_t pid) {
  return quorvel::testing::socketsOf(pid, {"tcp6", "tcp"});
}

// A listening port of `pid`, 0 if none.
int FindListeningPort(pid_t pid) {
  // The first row in state "0A", the listening state, wins. Rows of other states are skipped.
  for (const quorvel::testing::SocketRow& row : TcpRows(pid)) {
    if (row.state == "0A") return row.localPort;
  }
  return 0;
}

}  // namespace

// The path is fixed at build time by a macro, as is the short-limits path below.
std::string BridgePath() { return OSTREL_PATH; }

std::string ShortLimitsBridgePath() { return OSTREL_SHORT_LIMITS_PATH; }

// mkdtemp replaces the XXXXXX in place, which is why the writable string buffer is passed.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  path_ = pattern;
}

// Owner permissions are added back first, so a test that took them away still lets remove_all
// delete the tree. Errors are ignored through ec.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

// A missing or unreadable file yields an empty string; the bytes are returned unaltered.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// This process's environment for the bridge; under ThreadSanitizer with the
// suppressions of this test program, written into `scratch`.
std::vector<std::string> BridgeEnvironment(const TempDir& scratch) {
  // The weak symbol is null unless the ThreadSanitizer suppressions are linked in. In that case
  // the plain environment is used. Otherwise the list is written out and appended to any existing
  // TSAN_OPTIONS after a ':' separator; when the variable is unset this gives
  // ":suppressions=<dir>/tsan.supp".
  if (__tsan_default_suppressions == nullptr) return quorvel::testing::environmentWith();
  const std::string list = scratch / "tsan.supp";
  std::ofstream(list) << __tsan_default_suppressions();
  const char* options = std::getenv("TSAN_OPTIONS");
  return quorvel::testing::environmentWith(
      {{"TSAN_OPTIONS", std::string(options ? options : "") + ":suppressions=" + list}});
}

}  // namespace

// argv[0] comes from launch.argv0, apart from the executable path, so the program can run under
// another name. stderr is kept separate. scratch_ is used here, so it must be declared before
// process_.
BridgeProcess::BridgeProcess(Launch launch)
    : process_({.argv =
                    [&] {
                      std::vector<std::string> argv{launch.argv0};
                      argv.insert(argv.end(), launch.args.begin(), launch.args.end());
                      return argv;
                    }(),
                .executable = launch.executable,
                .environment = BridgeEnvironment(scratch_),
                .directory = launch.cwd,
                .removeDirectory = launch.remove_cwd,
                .mergeErrors = false,
                .softDescriptorLimit = launch.soft_fd_limit}) {}

std::optional<int> BridgeProcess::WaitForExit(std::chrono::milliseconds limit) {
  return process_.wait(limit);
}

// Polls every 5 ms and returns 0 on timeout or as soon as the child has exited. A zero-length wait
// checks for exit without blocking.
int BridgeProcess::WaitForListeningPort(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const int port = FindListeningPort(pid()); port != 0) return port;
    if (WaitForExit(std::chrono::milliseconds(0))) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Counts the entries of /proc/<pid>/task. Returns 0 once the process is gone.
int BridgeProcess::Threads() const {
  std::error_code ec;
  const auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/task", ec);
  return ec ? 0 : static_cast<int>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// Counts threads whose comm equals the process's own, so threads that set another name are left
// out. Both reads keep the trailing newline, so the comparison holds.
int BridgeProcess::OwnThreads() const {
  const std::string proc = "/proc/" + std::to_string(pid());
  const std::string name = ReadFile(proc + "/comm");
  std::error_code ec;
  int own = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    if (ReadFile(task.path() / "comm") == name) ++own;
  }
  return own;
}

// Counts rows in state "01" with the port at either end. A connection whose both ends belong to
// the process counts twice.
int BridgeProcess::ConnectionsOn(int port) const {
  const auto rows = TcpRows(pid());
  return static_cast<int>(
      std::count_if(rows.begin(), rows.end(), [&](const quorvel::testing::SocketRow& row) {
        return row.state == "01" && (row.localPort == port || row.remotePort == port);
      }));
}

// The line must start with digits and separators in the form of kForm, 20 characters including the
// trailing space. A shorter or mismatched line gives nullopt; a matching one gives the rest,
// possibly empty.
std::optional<std::string> AfterTimestamp(std::string_view line) {
  static constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kForm[i] == 'd' ? !digit : line[i] != kForm[i]) return std::nullopt;
  }
  return std::string(line.substr(kForm.size()));
}

// The search for ": " starts at index 20, past the timestamp's colons, so it finds the end of
// "file.cc:LINE:" and leaves any ": " inside the message intact. Lines without it are kept whole.
std::vector<std::string> LogMessages(const std::string& log_path) {
  std::vector<std::string> messages;
  std::istringstream in(ReadFile(log_path));
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY/MM/DD HH:MM:SS file.cc:LINE: message"
    const auto location_end = line.find(": ", 20);
    messages.push_back(location_end == std::string::npos ? line : line.substr(location_end + 2));
  }
  return messages;
}

// Returns the first field whose name matches exactly, case included; nullopt if none does.
std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& field : headers) names.push_back(field.first);
  return names;
}

// A ':' in host selects IPv6. The source address is bound only for IPv4, which decides the peer
// address the bridge sees.
RawConnection::RawConnection(const std::string& host, int port, const std::string& source) {
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  timeval timeout{60, 0};  // a hung bridge fails the test instead of stalling it
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
  } else {
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Fail("bind");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer throw instead of raising SIGPIPE.
void RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) Fail("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConnection::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Returns false on end of stream, error or receive timeout alike, leaving pending_ as it was.
bool RawConnection::Fill() {
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// The head kept ends with the last field's CRLF, so an interim answer's head is "HTTP/1.1 100
// Continue\r\n". The status is read from characters 9–11, just after "HTTP/1.1 ". Without
// Content-Length the body runs to end of stream. Bytes past this reply remain in pending_ for the
// next call.
std::optional<HttpReply> RawConnection::ReadReply(bool head_request) {
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  HttpReply reply;
  reply.head = pending_.substr(0, head_end + 2);
  pending_.erase(0, head_end + 4);
  std::istringstream lines(reply.head);
  std::string line;
  std::getline(lines, line);
  reply.status = std::stoi(line.substr(9, 3));
  std::optional<std::size_t> length;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto colon = line.find(": ");
    reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    if (reply.headers.back().first == "Content-Length") length = std::stoul(reply.headers.back().second);
  }
  // Answers to HEAD and the interim 100 answer have no body, so nothing more is read.
  if (head_request || reply.status == 100) return reply;
  if (length) {
    while (pending_.size() < *length) {
      if (!Fill()) return std::nullopt;
    }
    reply.body = pending_.substr(0, *length);
    pending_.erase(0, *length);
  } else {
    while (Fill()) {
    }
    reply.body = std::move(pending_);
    pending_.clear();
  }
  return reply;
}

std::string RawConnection::ReadAll() {
  while (Fill()) {
  }
  return std::exchange(pending_, {});
}

// Overwrites the receive timeout for every later read as well; 250 ms becomes {0, 250000}. True
// only if recv returns 0, an orderly close, so data or a timeout gives false.
bool RawConnection::PeerClosed(std::chrono::milliseconds limit) {
  timeval timeout{static_cast<time_t>(limit.count() / 1000),
                  static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  return ::recv(fd_, &byte, 1, 0) == 0;
}

// A non-blocking peek. True only when nothing is buffered and the socket would block; end of
// stream returns 0 and so gives false.
bool RawConnection::NothingYet() {
  if (!pending_.empty()) return false;
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Buffered bytes count as readable without polling.
bool RawConnection::Readable(std::chrono::milliseconds limit) {
  if (!pending_.empty()) return true;
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
}

// Uses one connection per request and throws when no complete reply arrives.
HttpReply Exchange(int port, std::string_view request) {
  RawConnection connection("127.0.0.1", port);
  connection.Send(request);
  auto reply = connection.ReadReply();
  if (!reply) throw std::runtime_error("no reply to: " + std::string(request.substr(0, 80)));
  return *reply;
}

}  // namespace ostrel::testing
