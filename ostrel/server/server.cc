#include "server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/client.h"
#include "log.h"
#include "server/body_budget.h"
#include "server/call_gate.h"
#include "server/html.h"
#include "server/http_connection.h"
#include "server/traces.h"

namespace ostrel::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// What the handler shares between requests, on every loop: read-only but
// for the traces and the budget, which are safe to share.
struct Context {
  explicit Context(std::size_t calls_set_up) : gate(calls_set_up) {}
  std::string addr;
  std::shared_ptr<BodyBudget> budget;
  CallGate gate;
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

// A hundred times what a call's set-up takes.
constexpr auto kSetUpTime = std::chrono::milliseconds(100);

// The forwarding handler: the target as sent less its first byte, and the
// body, become one Echo call; its first reply is answered as JSON, a failure
// as its text and a newline, both with the cross-origin headers. The status
// is 200 either way. The url is logged when the head is in; the call starts
// once the body is, and a place at the gate, and its outcome is answered
// from the RPC library's thread.
Forward doRequest(const RequestHead& head, std::shared_ptr<Context> context) {
  const auto began = std::chrono::steady_clock::now();
  std::string url(head.target.substr(1));
  log::Print(fmt::format("url: {},", url));
  return [began, url = std::move(url), context = std::move(context), loop = head.loop](
             tl::expected<Body, std::string> body, Answer answer) {
    auto respond = [began, url, context, answer = std::move(answer)](const client::Outcome& reply) {
      Response response;
      SetCorsHeaders(response);
      if (!reply) {
        log::Print(reply.error());
        response.body = fmt::format("{}\n", reply.error());
      } else {
        response.body = *reply;
      }
      context->traces.RecordRequest(url, std::chrono::steady_clock::now() - began,
                                    reply ? "" : reply.error());
      answer(std::move(response));
    };
    if (!body) return respond(tl::unexpected(std::move(body).error()));
    auto start = [context, url, loop, held = std::make_shared<Body>(std::move(*body)),
                  respond = std::move(respond)] {
      // The call's place at the gate goes back once its request is out, or
      // once its set-up has taken far longer than one should: a backend
      // that stops reading must not stop every call.
      const auto left = std::make_shared<std::atomic<bool>>(false);
      const auto leave = [context, left] {
        if (!left->exchange(true)) context->gate.Leave();
      };
      const auto stuck = std::make_shared<net::steady_timer>(loop, kSetUpTime);
      stuck->async_wait([stuck, leave](const boost::system::error_code&) { leave(); });
      client::Request(context->addr, url, std::move(*held), leave,
                      [respond](const client::Outcome& reply) { respond(reply); });
    };
    // A call is made from its connection's loop, whichever thread lets it
    // through the gate.
    if (context->gate.Enter([loop, start] { net::post(loop, start); })) start();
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
  if (path == "/debug/requests") {
    const BodyBudget& budget = *context.budget;
    response.body = context.traces.RequestsPage(
        fmt::format("Request bodies in memory: {} bytes (at most {} at once so far) of a budget of {}; "
                    "{} waiting for memory.",
                    budget.held(), budget.peak(), budget.limit(), budget.waiting()));
  } else {
    response.body = context.traces.EventsPage();
  }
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

// Accepts connections one after another and starts serving each, on the
// service's loops in turn; a transient failure (out of descriptors, say) is
// retried after a pause that grows while it lasts. A failure for good stops
// the first loop, which ends serving.
class Acceptor {
 public:
  Acceptor(tcp::acceptor& acceptor, std::shared_ptr<const Service> service)
      : acceptor_(acceptor), pause_(acceptor.get_executor()), service_(std::move(service)) {}

  void Next() {
    net::io_context& loop = *service_->loops[next_loop_++ % service_->loops.size()];
    acceptor_.async_accept(loop, [this](const boost::system::error_code& ec, tcp::socket socket) {
      if (!ec) {
        backoff_ = std::chrono::milliseconds(0);
        ServeConnection(std::move(socket), service_);
        return Next();
      }
      if (AcceptFailedForGood(ec)) {
        failure_ = fmt::format("accept tcp :{}: {}", acceptor_.local_endpoint().port(), Reason(ec));
        return service_->loops[0]->stop();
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
  std::size_t next_loop_ = 0;
  std::chrono::milliseconds backoff_{0};
  std::string failure_;
};

// Runs `loop` until it is stopped. Out of memory in one connection's step
// loses only that connection.
void Run(net::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

std::string start(const Options& options, const Limits& limits) {
  RaiseDescriptorLimit();
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  // The RPC library gets through the most set-ups a second with about
  // sixteen per processor under way, and little more than half as many with
  // twice that.
  auto context = std::make_shared<Context>(16 * processors);
  context->addr = options.addr;
  context->budget = BodyBudget::Make(limits.body_budget);
  log::Print(fmt::format("http server listen {}\n", options.port));

  // Everything is up before the port is.
  const client::Runtime runtime(options.addr);
  // A loop per processor, each run by one thread, the first by this one:
  // starting a call costs its thread a connection's set-up, so one loop
  // alone would bound the calls per second. A connection stays on the loop
  // it was accepted onto; the loops go on until serving fails, so a call
  // that ends later still finds its connection's.
  std::vector<std::shared_ptr<net::io_context>> loops(processors);
  for (auto& loop : loops) loop = std::make_shared<net::io_context>(1);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([loop = loops[i]] {
      const auto idle = net::make_work_guard(*loop);  // runs with no connection too
      Run(*loop);
    });
  }
  const auto stop = [&] {
    for (const auto& loop : loops) loop->stop();
    for (std::thread& t : threads) t.join();
  };

  auto acceptor = Listen(*loops[0], options.port);
  if (!acceptor) {
    stop();
    return acceptor.error();
  }
  context->traces.RecordEvent(fmt::format("serving HTTP on port {}, forwarding to {}",
                                          acceptor->local_endpoint().port(), options.addr));
  Acceptor accepting(*acceptor,
                     std::make_shared<const Service>(Service{
                         .loops = loops,
                         .handler = [context](const RequestHead& head) { return Route(head, context); },
                         .limits = limits,
                         .budget = context->budget,
                     }));
  accepting.Next();
  Run(*loops[0]);
  stop();
  return accepting.failure();
}

}  // namespace

std::string Start(const Options& options, const Limits& limits) { return start(options, limits); }

}  // namespace ostrel::server
