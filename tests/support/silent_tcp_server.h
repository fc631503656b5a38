// A TCP server that takes connections and never speaks, for tests of a
// client that waits for a server's answer.
#ifndef QUORVEL_TESTS_SUPPORT_SILENT_TCP_SERVER_H_
#define QUORVEL_TESTS_SUPPORT_SILENT_TCP_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quorvel::testing {

// Listens on a free port of the loopback interface and never accepts: the
// kernel completes the handshake of each connection, and nothing is ever
// read or written on it. Throws std::runtime_error when it cannot listen.
class SilentTcpServer {
 public:
  SilentTcpServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::string why = std::strerror(errno);
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen on the loopback interface: " + why);
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentTcpServer() { ::close(fd_); }
  SilentTcpServer(const SilentTcpServer&) = delete;
  SilentTcpServer& operator=(const SilentTcpServer&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SUPPORT_SILENT_TCP_SERVER_H_
