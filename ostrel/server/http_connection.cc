#include "http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// GCC 12 with AddressSanitizer takes the empty boost::optional that the
// parser returns for a message without a length for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include "server/request_checks.h"
#include "server/response.h"

namespace ostrel::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A body that the handler left unread is drained up to this size so that
// the connection can carry the next request; a longer one closes it.
constexpr std::size_t kDrainLimit = 256 << 10;
// A declared Content-Length is reserved up front only up to this size: the
// declaration is the client's word, the body grows as it really arrives.
constexpr std::uint64_t kReserveLimit = 1 << 20;
// How long a closing connection keeps reading what the client still sends,
// so that its unread bytes do not turn the close into a reset that could
// destroy the reply in flight.
constexpr auto kLinger = std::chrono::milliseconds(500);

// A string body without a size limit whose up-front reservation is bounded.
// Running out of memory fails the read, not the event loop.
struct RequestBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      try {
        body_.reserve(static_cast<std::size_t>(std::min(length.value_or(0), kReserveLimit)));
      } catch (const std::bad_alloc&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t size = body_.size();
      const std::size_t n = beast::buffer_bytes(buffers);
      try {
        body_.resize(size + n);
      } catch (const std::bad_alloc&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
        return 0;
      }
      ec = {};
      return net::buffer_copy(net::buffer(body_.data() + size, n), buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<RequestBody>;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

void Configure(tcp::socket& socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Bodies and calls have no time limit, so let the kernel find peers that
  // vanished.
  socket.set_option(net::socket_base::keep_alive(true), ec);
  const int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

net::ip::address PeerOf(const tcp::socket& socket) {
  beast::error_code ec;
  net::ip::address address = socket.remote_endpoint(ec).address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

std::string BodyReadError(const beast::error_code& ec) {
  if (ec == http::error::partial_message || ec == http::error::end_of_stream) return "unexpected EOF";
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
    return "malformed chunked encoding";
  if (ec == boost::system::errc::not_enough_memory) return "request body too large";
  return ec.message();
}

// The life of one connection. Every step runs on the event loop but the
// forward, which runs on the pool and posts its answer back; each pending
// operation holds the connection, which ends when none is left.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Service> service)
      : service_(std::move(service)), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void Start() {
    Configure(socket_);
    peer_ = PeerOf(socket_);
    ReadHead();
  }

 private:
  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // No limit. (An empty optional would be taken for a limit below any
    // length here.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t wait = ++head_waits_;
    timer_.expires_after(service_->head_timeout);
    timer_.async_wait([self = shared_from_this(), wait](const beast::error_code& ec) {
      if (!ec && wait == self->head_waits_) {
        beast::error_code ignored;
        self->socket_.close(ignored);  // the pending read ends with an error
      }
    });
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t size) {
                              self->OnHead(ec, size);
                            });
  }

  void OnHead(const beast::error_code& ec, std::size_t size) {
    // An expiry that is already on its way finds the wait over.
    ++head_waits_;
    timer_.cancel();
    if (!socket_.is_open()) return;  // the head did not arrive in time
    if (ec == http::error::end_of_stream || (ec && !IsParseError(ec))) {
      return Close();  // the peer closed between requests, or the socket failed
    }
    // The parser holds the request line and the fields to the limit each.
    if (ec == http::error::header_limit || (!ec && size > kHeadLimit)) {
      return SendAndClose(
          RawReply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
    }
    if (ec) return SendAndClose(RawReply("400 Bad Request", "400 Bad Request"));
    const auto& request = parser_->get();
    auto target = ParseRequestTarget(View(request.target()), request.method() == http::verb::connect);
    if (std::string refusal = Refusal(request, target); !refusal.empty())
      return SendAndClose(std::move(refusal));
    target_ = std::move(*target);
    awaits_continue_ =
        request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
    broken_ = false;
    Routing routing =
        service_->handler(RequestHead{View(request.method_string()), View(request.target()), target_, peer_});
    if (auto* response = std::get_if<Response>(&routing)) return SkipBody(std::move(*response));
    forward_ = std::move(std::get<Forward>(routing));
    if (!awaits_continue_) return ReadBody();
    awaits_continue_ = false;
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(
        socket_, net::buffer(out_),
        [self = shared_from_this()](const beast::error_code&, std::size_t) { self->ReadBody(); });
  }

  void ReadBody() {
    if (parser_->is_done()) return RunForward({});
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->RunForward(ec); });
  }

  void RunForward(const beast::error_code& ec) {
    tl::expected<std::string, std::string> body;
    if (ec) {
      broken_ = true;  // what follows on the connection cannot be trusted
      body = tl::unexpected(BodyReadError(ec));
    } else {
      body = std::move(parser_->get().body());
    }
    service_->forwards->Run(
        [self = shared_from_this(), forward = std::move(forward_), body = std::move(body)]() mutable {
          std::optional<Response> response;
          try {
            response = forward(std::move(body));
          } catch (const std::exception&) {
            // Out of memory: only this request is lost.
          }
          net::post(*self->service_->loop, [self, response = std::move(response)]() mutable {
            if (!response) return self->Close();
            self->Reply(std::move(*response), self->broken_);
          });
        });
  }

  // Answers a request whose body the handler did not want, reading past the
  // body first when it is short enough to keep the connection.
  void SkipBody(Response response) {
    if (parser_->is_done()) return Reply(std::move(response), false);
    // The client still waits for a go-ahead for a body nobody wants.
    if (awaits_continue_) return Reply(std::move(response), true);
    held_ = std::move(response);
    DrainBody();
  }

  void DrainBody() {
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                            if (ec || self->parser_->get().body().size() > kDrainLimit) {
                              return self->Reply(std::move(self->held_), true);
                            }
                            if (self->parser_->is_done()) return self->Reply(std::move(self->held_), false);
                            self->DrainBody();
                          });
  }

  void Reply(Response response, bool must_close) {
    const auto& request = parser_->get();
    const bool close = must_close || !request.keep_alive() || AsksToClose(response);
    out_ = Serialize(std::move(response), request.version(), request.method() == http::verb::head, close);
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this(), close](const beast::error_code& ec, std::size_t) {
                       if (ec || close) return self->Close();
                       self->ReadHead();
                     });
  }

  void SendAndClose(std::string reply) {
    out_ = std::move(reply);
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this()](const beast::error_code&, std::size_t) { self->Close(); });
  }

  // Stops sending, then reads what the client still sends until it closes
  // or the linger time is up.
  void Close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      socket_.close(ec);
      return;
    }
    timer_.expires_after(kLinger);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      beast::error_code ignored;
      if (!ec) self->socket_.close(ignored);
    });
    buffer_.clear();
    Discard();
  }

  void Discard() {
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                              if (!ec) return self->Discard();
                              self->timer_.cancel();
                              beast::error_code ignored;
                              self->socket_.close(ignored);
                            });
  }

  const std::shared_ptr<const Service> service_;  // first in, last out: the socket needs its loop
  tcp::socket socket_;
  net::steady_timer timer_;  // the head's time limit, then the linger time
  net::ip::address peer_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;  // the current request's
  std::uint64_t head_waits_ = 0;  // changes when a wait for a head begins or ends
  RequestTarget target_;
  bool awaits_continue_ = false;
  bool broken_ = false;
  Forward forward_;
  Response held_;    // the answer while its request's body is skipped
  std::string out_;  // what is being written
};

}  // namespace

void ServeConnection(tcp::socket socket, std::shared_ptr<const Service> service) {
  std::make_shared<Connection>(std::move(socket), std::move(service))->Start();
}

}  // namespace ostrel::server
