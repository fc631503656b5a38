/*
 * Tests an endpoint that listens on a Unix stream socket placed in a private directory under
 * TMPDIR, for the daemon to connect to. The fixture points TMPDIR at a fresh temporary directory
 * for each test, so the tests can check where the socket lands and that nothing is left behind.
 * connectTo plays the daemon's part: it connects, then polls the listening descriptor so that
 * accept has a queued connection to take. accept is given a process id and is expected to take the
 * connection only when that id matches the connecting process.
 */
#include "daemon/management_endpoint.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace openvpn::engine::daemon {
namespace {

namespace fs = std::filesystem;

class ManagementEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the buffer must be writable, and the
    // created name is read back from it.
    std::string pattern = (fs::temp_directory_path() / "quorvel-endpoint-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
    // The old TMPDIR is kept so that TearDown can put it back, or unset it if there was none, and
    // the override does not leak into later tests.
    if (const char* tmp = std::getenv("TMPDIR")) previousTmp_ = tmp;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (previousTmp_) {
      ::setenv("TMPDIR", previousTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // TearDown runs even when a test fails, so a leftover socket directory is removed.
    fs::remove_all(dir_);
  }

  // Connects to `path` as the daemon would, and waits until the endpoint
  // has a connection to take.
  static UniqueFd connectTo(const ManagementEndpoint& endpoint) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-initialized address and the size minus one leave the path terminated even if it
    // were too long.
    std::strncpy(address.sun_path, endpoint.socketPath().c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A readable listening socket means the connection is queued, so the test's accept has
    // something to take.
    pollfd waiting{endpoint.listenFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 10000), 1);
    return fd;
  }

  std::string dir_;
  std::optional<std::string> previousTmp_;
};

TEST_F(ManagementEndpointTest, TheSocketLivesInAPrivateDirectoryUnderTmpdir) {
  auto endpoint = ManagementEndpoint::open();
  ASSERT_TRUE(endpoint) << endpoint.error();
  fs::path socket = endpoint->socketPath();
  // Two steps up: the socket sits in its own directory, which sits in the test's TMPDIR.
  EXPECT_EQ(socket.parent_path().parent_path(), dir_);
  EXPECT_EQ(socket.parent_path().filename().string().rfind("quorvel-engine-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_socket(socket));
  EXPECT_GE(endpoint->listenFd(), 0);
}

TEST_F(ManagementEndpointTest, ClosingRemovesTheSocketAndItsDirectory) {
  auto endpoint = ManagementEndpoint::open();
  ASSERT_TRUE(endpoint) << endpoint.error();
  UniqueFd daemon = connectTo(*endpoint);
  // The test process made the connection itself, so its own pid is the one to pass.
  UniqueFd session = endpoint->accept(::getpid());
  ASSERT_TRUE(session);
  endpoint->close();
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(endpoint->listenFd(), -1);
  // The session that was taken goes on.
  ASSERT_EQ(::write(daemon.get(), "x", 1), 1);
  char c = 0;
  pollfd readable{session.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  EXPECT_EQ(::read(session.get(), &c, 1), 1);
  endpoint->close();  // twice is fine
}

TEST_F(ManagementEndpointTest, WithoutCloseTheyGoWithTheObject) {
  {
    auto endpoint = ManagementEndpoint::open();
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_FALSE(fs::is_empty(dir_));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ManagementEndpointTest, AConnectionFromAnotherProcessIsNotTaken) {
  auto endpoint = ManagementEndpoint::open();
  ASSERT_TRUE(endpoint) << endpoint.error();
  UniqueFd other = connectTo(*endpoint);
  // Any other pid is turned away, and the socket stays in place for the expected peer.
  EXPECT_FALSE(endpoint->accept(::getpid() + 1));
  EXPECT_FALSE(fs::is_empty(dir_)) << "still waiting for the daemon";
}

}  // namespace
}  // namespace openvpn::engine::daemon
