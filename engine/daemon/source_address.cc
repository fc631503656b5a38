/*
 * Finds the local address the kernel would choose for a numeric IP by connecting a UDP socket to
 * it and reading the socket's bound address; any failed step gives an empty string.
 */
#include "daemon/source_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "daemon/unique_fd.h"

namespace openvpn::engine::daemon {

std::string sourceAddressFor(const std::string& ip) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // A service is required by the call; both numeric flags keep name and service resolution from
  // being attempted, so a host name fails here.
  if (::getaddrinfo(ip.c_str(), "1194", &hints, &found) != 0 || !found) return {};
  std::string result;
  UniqueFd probe(::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (probe && ::connect(probe.get(), found->ai_addr, found->ai_addrlen) == 0 &&
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    // The field is picked by family; INET6_ADDRSTRLEN is large enough for either family's text.
    const void* address = local.ss_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    if (::inet_ntop(local.ss_family, address, text, sizeof(text))) result = text;
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace openvpn::engine::daemon
