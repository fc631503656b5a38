#include "http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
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

#include "server/body_deadline.h"
#include "server/request_body.h"
#include "server/request_checks.h"

namespace ostrel::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A body that the handler left unread is drained up to this size so that
// the connection can carry the next request; a longer one closes it.
constexpr std::uint64_t kDrainLimit = 256 << 10;
// How long a closing connection keeps reading what the client still sends,
// so that its unread bytes do not turn the close into a reset that could
// destroy the reply in flight.
constexpr auto kLinger = std::chrono::milliseconds(500);
// A body's reads, and the room each asks of the budget before it starts,
// grow with what the body has brought so far, between these: a client that
// sends little holds little of the budget while it waits to be read.
constexpr std::uint64_t kFirstRead = 16 << 10;
constexpr std::uint64_t kLargestRead = 64 << 10;

using Parser = http::request_parser<RequestBody>;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

void Configure(tcp::socket& socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Calls have no time limit, so let the kernel find peers that vanished.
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
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == net::error::eof)
    return "unexpected EOF";
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
    return "malformed chunked encoding";
  if (ec == boost::system::errc::not_enough_memory) return "request body too large";
  return ec.message();
}

// The life of one connection. Every step runs on the event loop the
// connection was accepted onto; a forward's answer, and room granted in the
// budget, are posted back to it. Each pending operation holds the
// connection, which ends when none is left.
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
  // The one timer serves one purpose at a time. An expiry of an earlier
  // purpose that is already on its way finds the epoch moved on.
  template <class OnExpiry>
  void ArmTimer(Clock::time_point at, OnExpiry on_expiry) {
    const std::uint64_t epoch = ++timer_epoch_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), epoch, on_expiry](const beast::error_code& ec) {
      if (!ec && epoch == self->timer_epoch_) on_expiry(*self);
    });
  }

  void StopTimer() {
    ++timer_epoch_;
    timer_.cancel();
  }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // No limit. (An empty optional would be taken for a limit below any
    // length here.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    timed_out_ = false;
    ArmTimer(Clock::now() + service_->limits.head_time, [](Connection& c) {
      beast::error_code ignored;
      c.socket_.close(ignored);  // the pending read ends with an error
    });
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t size) {
                              self->OnHead(ec, size);
                            });
  }

  void OnHead(const beast::error_code& ec, std::size_t size) {
    StopTimer();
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
    Routing routing = service_->handler(RequestHead{View(request.method_string()), View(request.target()),
                                                    target_, peer_, socket_.get_executor()});
    if (auto* response = std::get_if<Response>(&routing)) return SkipBody(std::move(*response));
    forward_ = std::move(std::get<Forward>(routing));
    if (!awaits_continue_) return StartBody();
    awaits_continue_ = false;
    out_head_ = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(
        socket_, net::buffer(out_head_),
        [self = shared_from_this()](const beast::error_code&, std::size_t) { self->StartBody(); });
  }

  // The body's time runs from here, on the reads alone.
  void StartDeadline() {
    deadline_.emplace(service_->limits.body_time, service_->limits.body_rate, Clock::now());
    ArmBodyTimer();
  }

  void ArmBodyTimer() {
    body_timer_armed_ = true;
    ArmTimer(deadline_->deadline(), [](Connection& c) { c.OnBodyTimer(); });
  }

  void OnBodyTimer() {
    body_timer_armed_ = false;
    // The bytes that came since the timer was set bought more time.
    if (Clock::now() < deadline_->deadline()) return ArmBodyTimer();
    timed_out_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);  // the pending read ends with an error
  }

  void StopDeadline() {
    StopTimer();
    body_timer_armed_ = false;
    deadline_.reset();
  }

  void StartBody() {
    if (parser_->is_done()) return EndBody({});
    share_ = service_->budget->Open();
    parser_->eager(true);
    StartDeadline();
    ContinueBody();
  }

  // Makes room in the budget for what is buffered and for one more read,
  // waiting for it if need be (the clock stops meanwhile), parses what is
  // buffered, and reads on.
  void ContinueBody() {
    ArrivingBody& body = parser_->get().body();
    std::uint64_t read = std::clamp<std::uint64_t>(body.received(), kFirstRead, kLargestRead);
    std::uint64_t growth = buffer_.size() + read;  // at most, of a chunked body
    if (const auto remaining = parser_->content_length_remaining()) {
      const std::uint64_t buffered = std::min<std::uint64_t>(buffer_.size(), *remaining);
      read = std::min(read, *remaining - buffered);
      growth = buffered + read;
    }
    // Granted on whichever thread gave memory back.
    const auto resume = [self = shared_from_this()] {
      net::post(self->socket_.get_executor(), [self] { self->ResumeBody(); });
    };
    if (!share_.Reserve(body.kept() + growth, resume)) {
      StopTimer();
      body_timer_armed_ = false;
      deadline_->Pause(Clock::now());
      return;
    }
    if (buffer_.size() != 0) {
      const std::uint64_t before = body.received();
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      deadline_->Received(body.received() - before);
      if (ec && ec != http::error::need_more) return EndBody(ec);
      if (parser_->is_done()) return EndBody({});
    }
    if (!body_timer_armed_) ArmBodyTimer();
    socket_.async_read_some(buffer_.prepare(std::max<std::uint64_t>(read, 1)),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t size) {
                              self->OnBodyRead(ec, size);
                            });
  }

  void ResumeBody() {
    deadline_->Resume(Clock::now());
    ContinueBody();
  }

  void OnBodyRead(const beast::error_code& ec, std::size_t size) {
    buffer_.commit(size);
    if (timed_out_) return EndBody(ec);
    if (ec == net::error::eof) {
      beast::error_code end;
      parser_->put_eof(end);
      return EndBody(end ? end : ec);
    }
    if (ec) return EndBody(ec);
    ContinueBody();
  }

  // The body is whole, or will never be: hands it, or why, to the forward.
  void EndBody(const beast::error_code& ec) {
    StopDeadline();
    // Called on any thread; the connection itself is touched, and let go
    // of, on its own.
    Answer answer = [self = shared_from_this()](Response response) mutable {
      const auto executor = self->socket_.get_executor();
      net::post(executor, [self = std::move(self), response = std::move(response)]() mutable {
        self->Reply(std::move(response), self->broken_);
      });
    };
    Forward forward = std::move(forward_);
    if (ec || timed_out_) {
      broken_ = true;  // what follows on the connection cannot be trusted
      share_ = {};
      return forward(tl::unexpected(timed_out_ ? std::string("i/o timeout") : BodyReadError(ec)),
                     std::move(answer));
    }
    ArrivingBody& arriving = parser_->get().body();
    const bool utf8 = arriving.utf8();
    if (!share_.open()) return forward(Body(arriving.Take(), utf8, nullptr), std::move(answer));  // none
    share_.Trim(arriving.kept());
    // A large body's read buffer is not kept for the next request.
    buffer_.shrink_to_fit();
    // The share goes with the body, given back wherever the body is freed.
    auto share = std::make_shared<BodyBudget::Share>(std::move(share_));
    forward(Body(arriving.Take(), utf8, [share]() mutable { share.reset(); }), std::move(answer));
  }

  // Answers a request whose body the handler did not want, reading past the
  // body first when it is short enough to keep the connection.
  void SkipBody(Response response) {
    if (parser_->is_done()) return Reply(std::move(response), false);
    // The client still waits for a go-ahead for a body nobody wants.
    if (awaits_continue_) return Reply(std::move(response), true);
    held_ = std::move(response);
    parser_->get().body().Skip();
    StartDeadline();
    DrainBody();
  }

  void DrainBody() {
    const std::uint64_t before = parser_->get().body().received();
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this(), before](const beast::error_code& ec, std::size_t) {
                            const std::uint64_t received = self->parser_->get().body().received();
                            self->deadline_->Received(received - before);
                            if (ec || self->timed_out_ || received > kDrainLimit) {
                              self->StopDeadline();
                              return self->Reply(std::move(self->held_), true);
                            }
                            if (self->parser_->is_done()) {
                              self->StopDeadline();
                              return self->Reply(std::move(self->held_), false);
                            }
                            self->DrainBody();
                          });
  }

  void Reply(Response response, bool must_close) {
    const auto& request = parser_->get();
    const bool close = must_close || !request.keep_alive() || AsksToClose(response);
    WireReply wire =
        Serialize(std::move(response), request.version(), request.method() == http::verb::head, close);
    out_head_ = std::move(wire.head);
    out_body_ = std::move(wire.body);
    const std::array<net::const_buffer, 2> out{net::buffer(out_head_), net::buffer(out_body_)};
    net::async_write(socket_, out,
                     [self = shared_from_this(), close](const beast::error_code& ec, std::size_t) {
                       std::string().swap(self->out_body_);
                       if (ec || close) return self->Close();
                       self->ReadHead();
                     });
  }

  void SendAndClose(std::string reply) {
    out_head_ = std::move(reply);
    net::async_write(socket_, net::buffer(out_head_),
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
    ArmTimer(Clock::now() + kLinger, [](Connection& c) {
      beast::error_code ignored;
      c.socket_.close(ignored);
    });
    buffer_.clear();
    Discard();
  }

  void Discard() {
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                              if (!ec) return self->Discard();
                              self->StopTimer();
                              beast::error_code ignored;
                              self->socket_.close(ignored);
                            });
  }

  const std::shared_ptr<const Service> service_;  // first in, last out: the socket needs its loop, kept there
  tcp::socket socket_;
  net::steady_timer timer_;        // the head's time limit, the body's, then the linger time
  std::uint64_t timer_epoch_ = 0;  // changes whenever the timer is set or stopped
  net::ip::address peer_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;  // the current request's
  RequestTarget target_;
  bool awaits_continue_ = false;
  bool broken_ = false;
  std::optional<BodyDeadline> deadline_;  // while a body is read
  bool body_timer_armed_ = false;
  bool timed_out_ = false;   // the body did not arrive in time
  BodyBudget::Share share_;  // what the body being read holds of the budget
  Forward forward_;
  Response held_;         // the answer while its request's body is skipped
  std::string out_head_;  // what is being written
  std::string out_body_;
};

}  // namespace

void ServeConnection(tcp::socket socket, std::shared_ptr<const Service> service) {
  const auto executor = socket.get_executor();
  // Everything of the connection happens on its loop, its start too.
  net::post(executor, [connection = std::make_shared<Connection>(std::move(socket), std::move(service))] {
    connection->Start();
  });
}

}  // namespace ostrel::server
