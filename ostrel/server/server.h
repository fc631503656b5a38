// The HTTP side of the bridge: listening, the handler table, forwarding.
#ifndef OSTREL_SERVER_SERVER_H_
#define OSTREL_SERVER_SERVER_H_

#include <string>

#include "options.h"
#include "service_limits.h"

namespace ostrel::server {

// Raises the soft limit on open descriptors to the hard limit, logs "http
// server listen <port>" and serves plain HTTP/1.x on every interface at
// `options.port`. Connections are served on an event loop per processor,
// and each forwarded request's call runs in the RPC library, answering back
// to its connection's loop; sixteen calls per processor set up at once
// (CallGate):
//   "/debug/requests", "/debug/events"  diagnostic pages, to the loopback
//                                       peers 127.0.0.1 and ::1 only (401
//                                       "not allowed" for others)
//   a path not in clean form            301 to the clean path, query kept
//   everything else                     forwarded by doRequest to the gRPC
//                                       server at `options.addr`
// Heads and bodies must arrive within `limits` (ServeConnection), and the
// bodies held in memory share `limits.body_budget`. Returns only when
// serving cannot go on, and then the reason: the port is not a valid port
// number ("listen tcp: address 65536: invalid port") or cannot be bound
// ("listen tcp :8080: bind: address already in use"), or accepting
// connections fails for good.
std::string Start(const Options& options, const Limits& limits);

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_SERVER_H_
