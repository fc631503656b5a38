// A server that never answers, for tests of a client that waits for a
// server's answer.
#ifndef QUORVEL_TESTS_SUPPORT_SILENT_SERVER_H_
#define QUORVEL_TESTS_SUPPORT_SILENT_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quorvel::testing {

// A socket of `type` on a free port of the loopback interface on which
// nothing is ever read or written: a SOCK_DGRAM one takes datagrams, a
// SOCK_STREAM one listens and never accepts, while the kernel completes the
// handshake of each connection. Throws std::runtime_error when it cannot
// take its port.
class SilentServer {
 public:
  explicit SilentServer(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 8) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::string why = std::strerror(errno);
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot take a port on the loopback interface: " + why);
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SUPPORT_SILENT_SERVER_H_
