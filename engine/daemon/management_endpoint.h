// Where the daemon's management session connects: a unix socket that the
// engine listens on, in a directory of its own (mode 0700). The engine
// removes both as soon as the daemon has connected, so that nothing is left
// in the file system whatever later becomes of the host process; else they
// go with this object.
#ifndef OPENVPN_ENGINE_DAEMON_MANAGEMENT_ENDPOINT_H_
#define OPENVPN_ENGINE_DAEMON_MANAGEMENT_ENDPOINT_H_

#include <sys/types.h>

#include <string>
#include <tl/expected.hpp>

#include "daemon/unique_fd.h"

namespace openvpn::engine::daemon {

class ManagementEndpoint {
 public:
  // Makes the directory under $TMPDIR (or /tmp) and starts listening.
  static tl::expected<ManagementEndpoint, std::string> open();

  ManagementEndpoint(ManagementEndpoint&& other) noexcept;
  ManagementEndpoint& operator=(ManagementEndpoint&&) = delete;
  ManagementEndpoint(const ManagementEndpoint&) = delete;
  ~ManagementEndpoint();

  const std::string& socketPath() const { return socket_; }
  // Readable when a connection waits.
  int listenFd() const { return listen_.get(); }

  // Takes a waiting connection, non-blocking, when it comes from process
  // `peer`; connections from anyone else are closed. Invalid when there was
  // none to take.
  UniqueFd accept(pid_t peer);

  // Stops listening and removes the socket and its directory: nothing can
  // connect any more. listenFd() is -1 afterwards.
  void close();

 private:
  ManagementEndpoint(std::string directory, std::string socket, UniqueFd listen);

  std::string directory_;
  std::string socket_;
  UniqueFd listen_;
};

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_MANAGEMENT_ENDPOINT_H_
