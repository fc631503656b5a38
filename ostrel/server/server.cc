#include "server/server.h"

#include <grpc/grpc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "client/client.h"
#include "log.h"
#include "server/html.h"
#include "server/http_connection.h"
#include "server/traces.h"

namespace ostrel::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// What the connections share; read-only but for the traces.
struct Context {
  std::string addr;
  Traces traces;
};

Response PlainError(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = fmt::format("{}\n", text);
  return response;
}

// The forwarding handler: the target as sent less its first byte, and the
// body, become one Echo call; its first reply is answered as JSON with the
// cross-origin headers, a failure as its text and a newline without them.
// The status is 200 either way.
Response doRequest(Exchange& exchange, Context& context) {
  const auto began = std::chrono::steady_clock::now();
  const std::string url(exchange.target().substr(1));
  log::Print(fmt::format("url: {},", url));
  const auto reply = exchange.ReadBody().and_then(
      [&](std::string body) { return client::Request(context.addr, url, std::move(body)); });
  Response response;
  if (!reply) {
    log::Print(reply.error());
    response.body = fmt::format("{}\n", reply.error());
  } else {
    response.SetHeader("Access-Control-Allow-Origin", "*");
    response.SetHeader("Access-Control-Request-Method", "GET,POST,OPTIONS");
    response.SetHeader("Access-Control-Allow-Credentials", "true");
    response.SetHeader("Access-Control-Allow-Headers",
                       "Content-Type,Access-Token,x-requestd-with,Authorization");
    response.body = *reply;
  }
  context.traces.RecordRequest(url, std::chrono::steady_clock::now() - began, reply ? "" : reply.error());
  return response;
}

std::string HexEscapeNonAscii(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

Response Redirect(const Exchange& exchange, std::string_view clean_path, std::string_view query) {
  std::string location = EscapePath(clean_path);
  if (!query.empty()) location += fmt::format("?{}", query);
  Response response;
  response.status = 301;
  response.SetHeader("Location", HexEscapeNonAscii(location));
  if (exchange.method() == "GET" || exchange.method() == "HEAD") {
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (exchange.method() == "GET") {
    response.body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HtmlEscape(location));
  }
  return response;
}

bool IsLoopbackPeer(const net::ip::address& peer) {
  return peer == net::ip::make_address_v4("127.0.0.1") || peer == net::ip::address_v6::loopback();
}

Response DebugPage(const Exchange& exchange, std::string_view path, const Context& context) {
  // The socket's own peer decides; no header can claim to be local.
  if (!IsLoopbackPeer(exchange.peer())) return PlainError(401, "not allowed");
  Response response;
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.body = path == "/debug/requests" ? context.traces.RequestsPage() : context.traces.EventsPage();
  return response;
}

// The handler table.
Response Route(Exchange& exchange, Context& context) {
  const RequestTarget& target = exchange.parsed_target();
  if (target.form == RequestTarget::Form::kAsterisk) {
    // "*" names the server itself: only OPTIONS may ask about it.
    Response response;
    if (exchange.method() == "OPTIONS") {
      response.SetHeader("Content-Length", "0");
    } else {
      response.status = 400;
      response.SetHeader("Connection", "close");
    }
    return response;
  }
  // A tunnel request keeps its target as it is.
  if (exchange.method() != "CONNECT") {
    const std::string clean = CleanPath(target.path);
    if (clean != target.path) return Redirect(exchange, clean, target.raw_query);
  }
  if (target.path.empty()) return PlainError(404, "404 page not found");
  if (target.path == "/debug/requests" || target.path == "/debug/events") {
    return DebugPage(exchange, target.path, context);
  }
  return doRequest(exchange, context);
}

// Binds every interface, IPv6 and IPv4 alike where the system has IPv6.
std::optional<tcp::acceptor> Listen(net::io_context& io, std::int64_t port) {
  if (port < 0 || port > 65535) return std::nullopt;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(port));
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) {
    acceptor.close(ec);
    endpoint = tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor.open(tcp::v4(), ec);
    if (ec) return std::nullopt;
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

// Errors after which the listening socket itself is unusable; all others
// (out of descriptors or memory, an aborted connection) pass.
bool AcceptFailedForGood(const boost::system::error_code& ec) {
  const int e = ec.value();
  return ec.category() == boost::system::system_category() &&
         (e == EBADF || e == EINVAL || e == ENOTSOCK || e == EFAULT || e == EOPNOTSUPP);
}

void start(const Options& options) {
  auto context = std::make_shared<Context>();
  context->addr = options.addr;
  log::Print(fmt::format("http server listen {}\n", options.port));
  net::io_context io;
  std::optional<tcp::acceptor> acceptor = Listen(io, options.port);
  if (!acceptor) return;
  context->traces.RecordEvent(fmt::format("serving HTTP on port {}, forwarding to {}",
                                          acceptor->local_endpoint().port(), options.addr));

  // Every request makes and drops a channel of its own; holding the RPC
  // library here keeps it from shutting down and starting again between
  // requests.
  grpc_init();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = acceptor->accept(ec);
    if (ec) {
      if (AcceptFailedForGood(ec)) break;
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    try {
      std::thread([context, socket = std::move(socket)]() mutable {
        ServeConnection(std::move(socket), [&](Exchange& exchange) { return Route(exchange, *context); });
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: this connection is dropped, the others go on.
    }
  }
  grpc_shutdown();
}

}  // namespace

void Start(const Options& options) { start(options); }

}  // namespace ostrel::server
