// Start-up of the real program: options, usage, exit statuses, the log
// file's place and form, and the end of serving.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "cannot_run_here.h"
#include "echo_server.h"
#include "harness.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

std::string UsageFor(const std::string& program) {
  return "Usage of " + program +
         ":\n  -addr string\n    \tgRPC server addr (default \"127.0.0.1:50051\")\n"
         "  -port int\n    \thttp server port (default 8080)\n";
}

// A program path "./bin/ostrel" below a fresh working directory.
struct Installed {
  TempDir cwd;
  std::string argv0 = "./bin/ostrel";
  Installed() {
    fs::create_directory(cwd / "bin");
    fs::create_symlink(BridgePath(), cwd / "bin/ostrel");
  }
  BridgeProcess::Launch Launch(std::vector<std::string> args) const {
    return {.executable = cwd / "bin/ostrel", .argv0 = argv0, .args = std::move(args), .cwd = cwd.path()};
  }
  std::string LogPath() const { return cwd / "bin/service.log"; }
};

TEST(OstrelStartupTest, HelpPrintsTheUsageAndEndsWithStatusZero) {
  Installed program;
  for (const char* help : {"-h", "--help", "-help=1"}) {
    BridgeProcess bridge(program.Launch({help}));
    EXPECT_EQ(bridge.WaitForExit(), 0) << help;
    EXPECT_EQ(bridge.Stderr(), UsageFor("./bin/ostrel")) << help;
  }
  EXPECT_TRUE(fs::exists(program.LogPath()));
}

TEST(OstrelStartupTest, BadOptionsPrintTheirMessageAndTheUsageWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=1e3"}, "invalid value \"1e3\" for flag -port: parse error"},
      {{"-port", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"---port", "1"}, "bad flag syntax: ---port"},
  };
  for (const auto& c : cases) {
    Installed program;
    BridgeProcess bridge(program.Launch(c.args));
    EXPECT_EQ(bridge.WaitForExit(), 2) << c.message;
    EXPECT_EQ(bridge.Stderr(), c.message + "\n" + UsageFor("./bin/ostrel"));
    // The log was opened before the options were read, and nothing was logged.
    EXPECT_TRUE(fs::exists(program.LogPath()));
    EXPECT_EQ(ReadFile(program.LogPath()), "");
  }
}

TEST(OstrelStartupTest, ServingThatCannotStartSaysWhyAndEndsWithStatusOne) {
  // A port taken by someone else, on every interface.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &length);
  const std::string busy = std::to_string(ntohs(addr.sin_port));

  const struct {
    std::string port, error;
  } cases[] = {
      {busy, "listen tcp :" + busy + ": bind: address already in use"},
      {"-1", "listen tcp: address -1: invalid port"},
      {"65536", "listen tcp: address 65536: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Installed program;
    BridgeProcess bridge(program.Launch({"-port", c.port}));
    EXPECT_EQ(bridge.WaitForExit(), 1);
    EXPECT_EQ(AfterTimestamp(bridge.Stderr()), c.error + "\n");
    EXPECT_EQ(LogMessages(program.LogPath()),
              (std::vector<std::string>{"gRPC server addr: 127.0.0.1:50051", "http server listen " + c.port,
                                        c.error}));
  }
  ::close(taken);
}

// "file.cc:LINE: " and the rest, or nullopt.
std::optional<std::pair<std::string, std::string>> SourceAndMessage(const std::string& text) {
  const auto colon = text.find(':');
  const auto end = text.find(": ", colon + 1);
  if (colon == std::string::npos || end == std::string::npos || end == colon + 1) return std::nullopt;
  for (std::size_t i = colon + 1; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  return std::make_pair(text.substr(0, colon), text.substr(end + 2));
}

TEST(OstrelStartupTest, LogLinesCarryDateTimeAndSourceLocation) {
  Installed program;
  BridgeProcess bridge(program.Launch({"-port=-1", "-addr", "dns:///backend:1"}));
  ASSERT_EQ(bridge.WaitForExit(), 1);
  const std::string log = ReadFile(program.LogPath());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"main.cc", "gRPC server addr: dns:///backend:1"},
      {"server.cc", "http server listen -1"},
      {"main.cc", "listen tcp: address -1: invalid port"}};
  std::istringstream lines(log);
  std::string line;
  for (const auto& [file, message] : expected) {
    ASSERT_TRUE(std::getline(lines, line)) << log;
    const auto rest = AfterTimestamp(line);
    ASSERT_TRUE(rest.has_value()) << line;
    EXPECT_EQ(SourceAndMessage(*rest), std::make_pair(file, message)) << line;
  }
  EXPECT_FALSE(std::getline(lines, line)) << log;
  EXPECT_TRUE(log.ends_with("\n"));
}

TEST(OstrelStartupTest, TheLogLivesBesideTheProgramPathAndIsAppendedTo) {
  Installed program;
  for (int run = 0; run < 2; ++run) {
    BridgeProcess bridge(program.Launch({"-port", "-1"}));
    ASSERT_EQ(bridge.WaitForExit(), 1);
  }
  EXPECT_EQ(LogMessages(program.LogPath()).size(), 6u);
  EXPECT_FALSE(fs::exists(program.cwd / "service.log"));

  // Started by bare name, as a shell starts what it found on the search
  // path: the program path holds no "/", so the log is in the working
  // directory.
  TempDir bin, cwd;
  fs::create_symlink(BridgePath(), bin / "ostrel");
  BridgeProcess bare(
      {.executable = bin / "ostrel", .argv0 = "ostrel", .args = {"-port=-1"}, .cwd = cwd.path()});
  ASSERT_EQ(bare.WaitForExit(), 1);
  EXPECT_EQ(LogMessages(cwd / "service.log").size(), 3u);
  EXPECT_FALSE(fs::exists(bin / "service.log"));

  // An absolute program path with "." and ".." in it.
  TempDir other;
  fs::create_directories(other / "a/b");
  BridgeProcess absolute({.executable = BridgePath(),
                          .argv0 = other / "a/b/../b/./ostrel",
                          .args = {"-port=-1"},
                          .cwd = cwd.path()});
  ASSERT_EQ(absolute.WaitForExit(), 1);
  EXPECT_EQ(LogMessages(other / "a/b/service.log").size(), 3u);
}

TEST(OstrelStartupTest, ALogThatCannotBeOpenedEndsWithStatusOneEvenForHelp) {
  Installed program;
  // A directory in the file's place fails the open, for root as well.
  fs::create_directory(program.cwd / "bin/service.log");
  BridgeProcess bridge(program.Launch({"-h"}));
  EXPECT_EQ(bridge.WaitForExit(), 1);
  // The early form: date and time, no source location.
  EXPECT_EQ(AfterTimestamp(bridge.Stderr()), "init logger failed: open " +
                                                 fs::canonical(program.cwd.path()).string() +
                                                 "/bin/service.log: is a directory\n")
      << bridge.Stderr();
}

TEST(OstrelStartupTest, AWorkingDirectoryThatIsGoneEndsWithStatusOne) {
  TempDir parent;
  fs::create_directory(parent / "gone");
  BridgeProcess bridge({.executable = BridgePath(),
                        .argv0 = "ostrel",
                        .args = {"-h"},
                        .cwd = parent / "gone",
                        .remove_cwd = true});
  EXPECT_EQ(bridge.WaitForExit(), 1);
  EXPECT_EQ(AfterTimestamp(bridge.Stderr()), "init logger failed: getwd: no such file or directory\n")
      << bridge.Stderr();
}

TEST(OstrelStartupTest, ParsingStopsAtTheFirstNonOption) {
  EchoServer echo;
  Installed program;
  BridgeProcess bridge(program.Launch({"-port=0", "--addr", echo.address(), "extra", "-port", "1"}));
  const int port = bridge.WaitForListeningPort();
  ASSERT_NE(port, 0);
  EXPECT_NE(port, 1);
  const HttpReply reply = Exchange(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.body, R"({"code":200,"message":"hello","body":""})");
  EXPECT_EQ(LogMessages(program.LogPath())[0], "gRPC server addr: " + echo.address());
  EXPECT_EQ(LogMessages(program.LogPath())[1], "http server listen 0");
}

// Port 8080 is fixed by the defaults; both runs share this one test so that
// they never contend with each other. The test holds the port, bound on
// every interface but not listening, from before the first run to after the
// second: with address reuse, which the bridge asks for too, only a socket
// that listens keeps another from binding, so the bridges can serve on it
// while a program that does not ask for reuse cannot take it in between.
TEST(OstrelStartupTest, DefaultsAndAHexadecimalPortServeOn8080) {
  const int held = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  const int on = 1, off = 0;
  ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(held, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(8080);
  if (::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(held);
    QUORVEL_CANNOT_RUN_HERE("port 8080 is in use on this machine");
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-port", "0x1F90"}}) {
    Installed program;
    BridgeProcess bridge(program.Launch(args));
    EXPECT_EQ(bridge.WaitForListeningPort(), 8080);
    // Every interface, IPv4 and IPv6.
    const HttpReply v4 = Exchange(8080, "GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(v4.status, 200);
    RawConnection v6("::1", 8080);
    v6.Send("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(v6.ReadReply().has_value());
    EXPECT_EQ(LogMessages(program.LogPath())[0], "gRPC server addr: 127.0.0.1:50051");
    EXPECT_EQ(LogMessages(program.LogPath())[1], "http server listen 8080");
  }
  ::close(held);
}

}  // namespace
}  // namespace ostrel::testing
