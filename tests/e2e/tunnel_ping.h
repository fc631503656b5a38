// Pings through the tunnel of a test, from this process's network namespace.
#ifndef QUORVEL_TESTS_E2E_TUNNEL_PING_H_
#define QUORVEL_TESTS_E2E_TUNNEL_PING_H_

#include <chrono>
#include <string>

#include "child_process.h"

namespace quorvel::testing {

// Exit status of `ping -c count ip`; -1 when it has not ended within a minute.
inline int ping(const std::string& ip, int count) {
  using namespace std::chrono_literals;
  ChildProcess ping({.argv = {"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-W", "2", ip}});
  return ping.wait(60s).value_or(-1);
}

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_E2E_TUNNEL_PING_H_
