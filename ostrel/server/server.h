#ifndef OSTREL_SERVER_SERVER_H_
#define OSTREL_SERVER_SERVER_H_

#include "options.h"

namespace ostrel::server {

// Logs "http server listen <port>" and serves plain HTTP/1.x on every
// interface at `options.port`, each connection on a thread of its own:
//   "/debug/requests", "/debug/events"  diagnostic pages, to the loopback
//                                       peers 127.0.0.1 and ::1 only (401
//                                       "not allowed" for others)
//   a path not in clean form            301 to the clean path, query kept
//   everything else                     forwarded by doRequest to the gRPC
//                                       server at `options.addr`
// Returns only when serving cannot go on: the port is not a valid port
// number or cannot be bound, or accepting connections fails for good. The
// reason is not reported.
void Start(const Options& options);

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_SERVER_H_
