/*
 * Creates a directory with mkdtemp under $TMPDIR or /tmp, binds a non-blocking unix stream socket
 * inside it and listens with a backlog of one. The object owns the directory, the socket path and
 * the listening descriptor. close() releases all three and clears the paths, so the destructor's
 * own call, or a second close(), removes nothing more. accept() hands out a connection only when
 * SO_PEERCRED names the expected pid. A moved-from object has empty paths and an emptied
 * descriptor, so its destructor touches no file.
 */
#include "daemon/management_endpoint.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/system_error.h"

namespace openvpn::engine::daemon {
namespace {

constexpr const char* kSocketName = "/management";

// $TMPDIR unless it is relative or too long for a socket path below it.
std::string baseDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  // On Linux sun_path holds 108 bytes, so kRoom is 68. The 40 kept back cover
  // "/quorvel-engine-XXXXXX" (22), "/management" (11) and the terminating nul.
  constexpr size_t kRoom = sizeof(sockaddr_un::sun_path) - 40;
  // A relative or overlong TMPDIR falls back to /tmp, which always fits.
  if (tmp && tmp[0] == '/' && std::strlen(tmp) < kRoom) return tmp;
  return "/tmp";
}

}  // namespace

tl::expected<ManagementEndpoint, std::string> ManagementEndpoint::open() {
  std::string pattern = baseDirectory() + "/quorvel-engine-XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable, nul-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the directory with mode 0700.
  if (!::mkdtemp(buffer.data())) {
    return tl::unexpected(systemError("cannot create a private directory in " + baseDirectory(), errno));
  }
  std::string directory(buffer.data());
  std::string socketPath = directory + kSocketName;

  UniqueFd listen(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length was bounded by kRoom above, so the path and its nul fit in sun_path.
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (!listen || ::bind(listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen.get(), 1) != 0) {
    // errno is saved before unlink and rmdir can overwrite it. A failed socket() short-circuits,
    // so bind is never called on -1.
    int error = errno;
    ::unlink(socketPath.c_str());
    ::rmdir(directory.c_str());
    return tl::unexpected(systemError("cannot listen on " + socketPath, error));
  }
  return ManagementEndpoint(std::move(directory), std::move(socketPath), std::move(listen));
}

ManagementEndpoint::ManagementEndpoint(std::string directory, std::string socket, UniqueFd listen)
    : directory_(std::move(directory)), socket_(std::move(socket)), listen_(std::move(listen)) {}

ManagementEndpoint::ManagementEndpoint(ManagementEndpoint&& other) noexcept
    : directory_(std::move(other.directory_)),
      socket_(std::move(other.socket_)),
      listen_(std::move(other.listen_)) {
  // A moved-from std::string is left in an unspecified state, so the paths are cleared explicitly;
  // otherwise the old object's destructor would remove the files the new one owns.
  other.directory_.clear();
  other.socket_.clear();
}

ManagementEndpoint::~ManagementEndpoint() { close(); }

void ManagementEndpoint::close() {
  listen_.reset();
  // The socket goes first, since rmdir fails on a directory that is not empty.
  if (!socket_.empty()) ::unlink(socket_.c_str());
  if (!directory_.empty()) ::rmdir(directory_.c_str());
  socket_.clear();
  directory_.clear();
}

UniqueFd ManagementEndpoint::accept(pid_t peer) {
  // On the non-blocking listener, accept4 fails at once when nothing waits, giving an invalid
  // descriptor.
  UniqueFd connection(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!connection) return {};
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.pid != peer) {
    // A connection from any other process closes as `connection` goes out of scope here.
    return {};
  }
  return connection;
}

}  // namespace openvpn::engine::daemon
