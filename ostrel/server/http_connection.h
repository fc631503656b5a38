#ifndef OSTREL_SERVER_HTTP_CONNECTION_H_
#define OSTREL_SERVER_HTTP_CONNECTION_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "request_target.h"

namespace ostrel::server {

// What a handler answers. Headers are written sorted by name, followed by
// those the connection adds where the handler set none: Date, Content-Length
// and, for a non-empty body, a Content-Type labelled from the body's first
// 512 bytes ("application/octet-stream" when they hold binary control bytes,
// else "text/plain; charset=utf-8"); then Connection when it matters.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets `name` to `value`, replacing an earlier value.
  void SetHeader(std::string_view name, std::string_view value);
};

// One request as the handler sees it.
class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual std::string_view method() const = 0;  // the token as sent
  virtual std::string_view target() const = 0;  // exactly as sent
  virtual const RequestTarget& parsed_target() const = 0;
  virtual const boost::asio::ip::address& peer() const = 0;  // IPv4 peers as IPv4

  // Reads the whole body, without a size limit, telling a client that waits
  // for it to go on first. On failure (the client broke off, a malformed
  // chunked body) returns the reason; the connection then closes after the
  // reply. Call at most once.
  virtual tl::expected<std::string, std::string> ReadBody() = 0;
};

using Handler = std::function<Response(Exchange&)>;

// Serves the requests of one accepted connection one after another, with no
// time-outs, until the peer closes, a request asks to close, or a request is
// malformed (answered 400, 431 or 501 and closed). Never throws.
void ServeConnection(boost::asio::ip::tcp::socket socket, const Handler& handler);

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_HTTP_CONNECTION_H_
