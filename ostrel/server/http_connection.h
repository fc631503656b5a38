// One HTTP/1.x connection, served on an event loop.
//
// Its request heads and bodies are read and its replies written without
// blocking, and a forwarded request's call runs in the RPC library without
// a thread of its own, so a client that is idle or slow, or a call that
// hangs, costs descriptors and a little memory, never a thread.
#ifndef OSTREL_SERVER_HTTP_CONNECTION_H_
#define OSTREL_SERVER_HTTP_CONNECTION_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "body.h"
#include "server/body_budget.h"
#include "server/request_target.h"
#include "server/response.h"
#include "service_limits.h"

namespace ostrel::server {

// A request whose head has been read. Valid during the handler's call.
struct RequestHead {
  std::string_view method;  // the token as sent
  std::string_view target;  // exactly as sent
  const RequestTarget& parsed;
  const boost::asio::ip::address& peer;  // IPv4 peers as IPv4
  boost::asio::any_io_executor loop;     // the connection's, where its forward runs
};

// Takes a forwarded request's answer; called once, on any thread.
using Answer = std::function<void(Response)>;

// The rest of a request that needs its body: given the whole body, or why
// it could not be read in full (the client broke off, a malformed chunked
// body, a body too slow to arrive), starts making the answer and hands it
// to `answer`. Runs on the connection's event loop and must not block it;
// the connection waits for the answer, however long it takes.
using Forward = std::function<void(tl::expected<Body, std::string> body, Answer answer)>;

// What a handler makes of a request head, on the connection's event loop
// and without blocking: the answer itself (the body is then skipped), or the forward
// that makes the answer once the body is in.
using Routing = std::variant<Response, Forward>;
using Handler = std::function<Routing(const RequestHead&)>;

// Request line and header fields together: a longer head is answered 431.
inline constexpr std::size_t kHeadLimit = 64 << 10;

// What the connections share: the event loops they are served on, the
// handler (called on any of them), the time limits of heads and bodies, and
// the budget that the bodies being read and sent share.
struct Service {
  std::vector<std::shared_ptr<boost::asio::io_context>> loops;
  Handler handler;
  Limits limits;
  std::shared_ptr<BodyBudget> budget;
};

// Serves the requests of a connection one after another, on the event
// loop (an io_context run by one thread) that its socket belongs to, until
// the peer closes, a request asks to close, or a request is malformed
// (answered 400, 431 or 501 and closed). A request head must arrive whole
// within `limits.head_time` of the connection starting to wait for it (when
// accepted, and after each reply); otherwise the connection is closed
// without a reply. A body has no size limit, but must arrive within
// `limits.body_time` of its start, and a second more for every
// `limits.body_rate` bytes received, not counting the time it waits for
// memory; otherwise the request is answered "i/o timeout" and the
// connection closed. Body bytes are read only as the budget has room for
// them. Returns at once; `service` is kept for the connection's life, which
// may outlast its loop's running.
void ServeConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Service> service);

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_HTTP_CONNECTION_H_
