// One HTTP/1.x connection, served on an event loop.
//
// Its request heads and bodies are read and its replies written without
// blocking, so a client that is idle or sends slowly costs a descriptor and
// a little memory, never a thread. Only a request's forward, which may
// block, runs on a thread of a pool.
#ifndef OSTREL_SERVER_HTTP_CONNECTION_H_
#define OSTREL_SERVER_HTTP_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "forward_pool.h"
#include "request_target.h"
#include "response.h"

namespace ostrel::server {

// A request whose head has been read. Valid during the handler's call.
struct RequestHead {
  std::string_view method;  // the token as sent
  std::string_view target;  // exactly as sent
  const RequestTarget& parsed;
  const boost::asio::ip::address& peer;  // IPv4 peers as IPv4
};

// The rest of a request that needs its body: given the whole body, or why
// it could not be read in full (the client broke off, a malformed chunked
// body), makes the answer. It may block for as long as it needs; it runs on
// the service's forward pool, and the connection waits for it.
using Forward = std::function<Response(tl::expected<std::string, std::string> body)>;

// What a handler makes of a request head, on the event loop and without
// blocking: the answer itself (the body is then skipped), or the forward
// that makes the answer once the body is in.
using Routing = std::variant<Response, Forward>;
using Handler = std::function<Routing(const RequestHead&)>;

// Request line and header fields together: a longer head is answered 431.
inline constexpr std::size_t kHeadLimit = 64 << 10;

// What the connections share: the event loop they are served on (run by
// one thread), the handler, the pool their forwards run on, and the time a
// request head may take.
struct Service {
  std::shared_ptr<boost::asio::io_context> loop;
  Handler handler;
  std::shared_ptr<ForwardPool> forwards;
  std::chrono::milliseconds head_timeout;
};

// Serves the requests of a connection accepted on `service.loop` one after
// another, until the peer closes, a request asks to close, or a request is
// malformed (answered 400, 431 or 501 and closed). A request head must
// arrive whole within `service.head_timeout` of the connection starting to
// wait for it (when accepted, and after each reply); otherwise the
// connection is closed without a reply. Bodies have no size limit and no
// time limit. Returns at once; `service` is kept for the connection's life,
// which may outlast the loop's running.
void ServeConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Service> service);

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_HTTP_CONNECTION_H_
