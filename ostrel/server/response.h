// What the bridge answers on a connection, and its bytes on the wire.
#ifndef OSTREL_SERVER_RESPONSE_H_
#define OSTREL_SERVER_RESPONSE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// True when `response` itself asks for the connection to close.
bool AsksToClose(const Response& response);

// A reply as it goes on the wire: the status line and headers, then the
// body, apart so that a large body is written without a copy.
struct WireReply {
  std::string head;
  std::string body;
};

// `response` to a request of HTTP `version` (10 or 11): the status line,
// the headers as Response says, and the body unless `head` (the request's
// method is HEAD). `close`: the connection closes after it.
WireReply Serialize(Response response, unsigned version, bool head, bool close);

// A reply to a request that could not be read at all, written without a
// Date or Content-Length; the connection closes after it. `status` is the
// status line's text after "HTTP/1.1 ".
std::string RawReply(std::string_view status, std::string_view body);

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_RESPONSE_H_
