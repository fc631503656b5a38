#include "server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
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

// What lets a page of any origin read a forwarded request's answer,
// failures included: a front end must be able to show why a call failed.
// The method list goes out under both names: "Access-Control-Allow-Methods"
// is the one browsers read. Any origin with credentials allowed is what
// clients have always been given; a browser refuses that pair for a request
// with credentials, which is the safe outcome.
void SetCorsHeaders(Response& response) {
  response.SetHeader("Access-Control-Allow-Origin", "*");
  response.SetHeader("Access-Control-Request-Method", "GET,POST,OPTIONS");
  response.SetHeader("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  response.SetHeader("Access-Control-Allow-Credentials", "true");
  response.SetHeader("Access-Control-Allow-Headers",
                     "Content-Type,Access-Token,x-requestd-with,Authorization,X-Requested-With");
}

// The forwarding handler: the target as sent less its first byte, and the
// body, become one Echo call; its first reply is answered as JSON, a failure
// as its text and a newline, both with the cross-origin headers. The status
// is 200 either way. The url is logged when the head is in; the body and the
// call follow on the forward's thread.
Forward doRequest(const RequestHead& head, std::shared_ptr<Context> context) {
  const auto began = std::chrono::steady_clock::now();
  std::string url(head.target.substr(1));
  log::Print(fmt::format("url: {},", url));
  return [began, url = std::move(url),
          context = std::move(context)](tl::expected<std::string, std::string> body) {
    const auto reply = std::move(body).and_then(
        [&](std::string whole) { return client::Request(context->addr, url, std::move(whole)); });
    Response response;
    SetCorsHeaders(response);
    if (!reply) {
      log::Print(reply.error());
      response.body = fmt::format("{}\n", reply.error());
    } else {
      response.body = *reply;
    }
    context->traces.RecordRequest(url, std::chrono::steady_clock::now() - began, reply ? "" : reply.error());
    return response;
  };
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

Response Redirect(const RequestHead& head, std::string_view clean_path, std::string_view query) {
  std::string location = EscapePath(clean_path);
  if (!query.empty()) location += fmt::format("?{}", query);
  Response response;
  response.status = 301;
  response.SetHeader("Location", HexEscapeNonAscii(location));
  if (head.method == "GET" || head.method == "HEAD") {
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (head.method == "GET") {
    response.body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HtmlEscape(location));
  }
  return response;
}

bool IsLoopbackPeer(const net::ip::address& peer) {
  return peer == net::ip::make_address_v4("127.0.0.1") || peer == net::ip::address_v6::loopback();
}

Response DebugPage(const RequestHead& head, std::string_view path, const Context& context) {
  // The socket's own peer decides; no header can claim to be local.
  if (!IsLoopbackPeer(head.peer)) return PlainError(401, "not allowed");
  Response response;
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.body = path == "/debug/requests" ? context.traces.RequestsPage() : context.traces.EventsPage();
  return response;
}

// The handler table.
Routing Route(const RequestHead& head, const std::shared_ptr<Context>& context) {
  const RequestTarget& target = head.parsed;
  if (target.form == RequestTarget::Form::kAsterisk) {
    // "*" names the server itself: only OPTIONS may ask about it.
    Response response;
    if (head.method == "OPTIONS") {
      response.SetHeader("Content-Length", "0");
    } else {
      response.status = 400;
      response.SetHeader("Connection", "close");
    }
    return response;
  }
  // A tunnel request keeps its target as it is.
  if (head.method != "CONNECT") {
    const std::string clean = CleanPath(target.path);
    if (clean != target.path) return Redirect(head, clean, target.raw_query);
  }
  if (target.path.empty()) return PlainError(404, "404 page not found");
  if (target.path == "/debug/requests" || target.path == "/debug/events") {
    return DebugPage(head, target.path, *context);
  }
  return doRequest(head, context);
}

// The system's reason for `ec`, in the lower case of Go's network errors
// ("address already in use").
std::string Reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Binds every interface, IPv6 and IPv4 alike where the system has IPv6. A
// failure reads as Go's net package words it: "listen tcp :8080: bind:
// address already in use", "listen tcp: address 65536: invalid port".
tl::expected<tcp::acceptor, std::string> Listen(net::io_context& io, std::int64_t port) {
  if (port < 0 || port > 65535)
    return tl::unexpected(fmt::format("listen tcp: address {}: invalid port", port));
  const auto failed = [port](std::string_view step, const boost::system::error_code& ec) {
    return tl::unexpected(fmt::format("listen tcp :{}: {}: {}", port, step, Reason(ec)));
  };
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(port));
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) {
    acceptor.close(ec);
    endpoint = tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor.open(tcp::v4(), ec);
    if (ec) return failed("socket", ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind", ec);
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  return acceptor;
}

// Errors after which the listening socket itself is unusable; all others
// (out of descriptors or memory, an aborted connection) pass.
bool AcceptFailedForGood(const boost::system::error_code& ec) {
  const int e = ec.value();
  return ec.category() == boost::system::system_category() &&
         (e == EBADF || e == EINVAL || e == ENOTSOCK || e == EFAULT || e == EOPNOTSUPP);
}

// A service started with a low soft limit on open descriptors would refuse
// connections long before the system's own limit; the hard limit is what
// the administrator allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Accepts connections one after another and starts serving each; a
// transient failure (out of descriptors, say) is retried after a pause that
// grows while it lasts. A failure for good stops the loop.
class Acceptor {
 public:
  Acceptor(tcp::acceptor& acceptor, std::shared_ptr<const Service> service)
      : acceptor_(acceptor), pause_(*service->loop), service_(std::move(service)) {}

  void Next() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (!ec) {
        backoff_ = std::chrono::milliseconds(0);
        ServeConnection(std::move(socket), service_);
        return Next();
      }
      if (AcceptFailedForGood(ec)) {
        failure_ = fmt::format("accept tcp :{}: {}", acceptor_.local_endpoint().port(), Reason(ec));
        return service_->loop->stop();
      }
      backoff_ = std::clamp(backoff_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      pause_.expires_after(backoff_);
      pause_.async_wait([this](const boost::system::error_code&) { Next(); });
    });
  }

  const std::string& failure() const { return failure_; }

 private:
  tcp::acceptor& acceptor_;
  net::steady_timer pause_;
  const std::shared_ptr<const Service> service_;
  std::chrono::milliseconds backoff_{0};
  std::string failure_;
};

// The calls that may start at once: the RPC library's throughput peaks at a
// few per processor and falls when many more run together. A call that has
// run for kYoungCall (a hundred times what one takes) stops counting.
std::size_t ConcurrentCalls() { return 4 * std::max(1u, std::thread::hardware_concurrency()); }
constexpr auto kYoungCall = std::chrono::milliseconds(100);

std::string start(const Options& options, std::chrono::milliseconds head_timeout) {
  RaiseDescriptorLimit();
  auto context = std::make_shared<Context>();
  context->addr = options.addr;
  log::Print(fmt::format("http server listen {}\n", options.port));
  // One thread runs the loop. Connections share it, so a forward that ends
  // after serving has failed still finds it.
  const auto loop = std::make_shared<net::io_context>(1);
  auto acceptor = Listen(*loop, options.port);
  if (!acceptor) return acceptor.error();
  context->traces.RecordEvent(fmt::format("serving HTTP on port {}, forwarding to {}",
                                          acceptor->local_endpoint().port(), options.addr));

  const client::Runtime runtime(options.addr);
  Acceptor accepting(*acceptor,
                     std::make_shared<const Service>(Service{
                         .loop = loop,
                         .handler = [context](const RequestHead& head) { return Route(head, context); },
                         .forwards = std::make_shared<ForwardPool>(ConcurrentCalls(), kYoungCall),
                         .head_timeout = head_timeout,
                     }));
  accepting.Next();
  for (;;) {
    try {
      loop->run();
      break;
    } catch (const std::exception&) {
      // Out of memory in one connection's step: only that connection is lost.
    }
  }
  return accepting.failure();
}

}  // namespace

std::string Start(const Options& options, std::chrono::milliseconds head_timeout) {
  return start(options, head_timeout);
}

}  // namespace ostrel::server
