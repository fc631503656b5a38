#include "http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <new>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// GCC 12 with AddressSanitizer takes the empty boost::optional that the
// parser returns for a message without a length for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

namespace ostrel::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Request line and header fields together.
constexpr std::uint64_t kHeaderLimit = (std::uint64_t{1} << 20) + 4096;
// A body that the handler left unread is drained up to this size so that
// the connection can carry the next request; a longer one closes it.
constexpr std::size_t kDrainLimit = 256 << 10;
// A declared Content-Length is reserved up front only up to this size: the
// declaration is the client's word, the body grows as it really arrives.
constexpr std::uint64_t kReserveLimit = 1 << 20;
// How long a closing connection keeps reading what the client still sends,
// so that its unread bytes do not turn the close into a reset that could
// destroy the reply in flight.
constexpr int kLingerMillis = 500;

// A string body without a size limit whose up-front reservation is bounded.
struct RequestBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      body_.reserve(static_cast<std::size_t>(std::min(length.value_or(0), kReserveLimit)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t size = body_.size();
      const std::size_t n = beast::buffer_bytes(buffers);
      body_.resize(size + n);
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

bool SameLetters(std::string_view a, std::string_view b) {
  return beast::iequals({a.data(), a.size()}, {b.data(), b.size()});
}

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The bridge's bodies are JSON objects, letter-led error texts and pages
// that carry their own type, none of which a file signature could match;
// what remains of content detection is telling binary from text.
std::string_view LabelFor(std::string_view body) {
  for (const char c : body.substr(0, 512)) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool HasHeader(const Response& response, std::string_view name) {
  return std::any_of(response.headers.begin(), response.headers.end(),
                     [&](const auto& field) { return SameLetters(field.first, name); });
}

bool AsksToClose(const Response& response) {
  return std::any_of(response.headers.begin(), response.headers.end(), [](const auto& field) {
    return SameLetters(field.first, "Connection") && SameLetters(field.second, "close");
  });
}

std::string Serialize(Response response, unsigned version, bool head, bool close) {
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, response.status,
                                View(http::obsolete_reason(http::int_to_status(response.status))));
  std::stable_sort(response.headers.begin(), response.headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!HasHeader(response, "Date")) response.headers.emplace_back("Date", HttpDate());
  if (!HasHeader(response, "Content-Length")) {
    response.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
  }
  if (!HasHeader(response, "Content-Type") && !response.body.empty()) {
    response.headers.emplace_back("Content-Type", LabelFor(response.body));
  }
  if (!HasHeader(response, "Connection")) {
    if (close && version >= 11) response.headers.emplace_back("Connection", "close");
    if (!close && version == 10) response.headers.emplace_back("Connection", "keep-alive");
  }
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  if (!head) out += response.body;
  return out;
}

// A reply to a request that could not be read at all; the connection
// closes after it. `status` is the status line's text after "HTTP/1.1 ".
std::string RawReply(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     status, body);
}

void Send(tcp::socket& socket, std::string_view data) {
  beast::error_code ec;
  net::write(socket, net::buffer(data.data(), data.size()), ec);
}

void Close(tcp::socket& socket) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMillis);
  char scratch[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{socket.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    if (::recv(socket.native_handle(), scratch, sizeof scratch, 0) <= 0) break;
  }
  socket.close(ec);
}

void Configure(tcp::socket& socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // No time-outs are set, so let the kernel find peers that vanished.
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

bool ValidHostValue(std::string_view host) {
  static constexpr std::string_view kAllowed = "!$%&'()*+,-.:;=[]_~";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

std::string BodyReadError(const beast::error_code& ec) {
  if (ec == http::error::partial_message || ec == http::error::end_of_stream) return "unexpected EOF";
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
    return "malformed chunked encoding";
  return ec.message();
}

class ConnectionExchange final : public Exchange {
 public:
  ConnectionExchange(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, RequestTarget parsed,
                     net::ip::address peer, bool awaits_continue)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        parsed_(std::move(parsed)),
        peer_(std::move(peer)),
        awaits_continue_(awaits_continue) {}

  std::string_view method() const override { return View(parser_.get().method_string()); }
  std::string_view target() const override { return View(parser_.get().target()); }
  const RequestTarget& parsed_target() const override { return parsed_; }
  const net::ip::address& peer() const override { return peer_; }

  tl::expected<std::string, std::string> ReadBody() override {
    body_read_ = true;
    if (awaits_continue_) {
      Send(socket_, "HTTP/1.1 100 Continue\r\n\r\n");
      awaits_continue_ = false;
    }
    beast::error_code ec;
    try {
      if (!parser_.is_done()) http::read(socket_, buffer_, parser_, ec);
    } catch (const std::bad_alloc&) {
      broken_ = true;
      return tl::unexpected(std::string("request body too large"));
    }
    if (ec) {
      broken_ = true;
      return tl::unexpected(BodyReadError(ec));
    }
    return std::move(parser_.get().body());
  }

  // After the handler: whether the connection can carry another request.
  bool Reusable() {
    if (broken_) return false;
    if (body_read_ || parser_.is_done()) return true;
    // The client still waits for a go-ahead for a body nobody wants.
    if (awaits_continue_) return false;
    beast::error_code ec;
    while (!parser_.is_done()) {
      http::read_some(socket_, buffer_, parser_, ec);
      if (ec || parser_.get().body().size() > kDrainLimit) return false;
    }
    return true;
  }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const RequestTarget parsed_;
  const net::ip::address peer_;
  bool awaits_continue_;
  bool body_read_ = false;
  bool broken_ = false;
};

// Checks what the parser leaves to its user. Returns the reply for a
// request that cannot be served, or an empty text.
std::string Refusal(const http::request<RequestBody>& request, const std::optional<RequestTarget>& target) {
  if (!target) return RawReply("400 Bad Request", "400 Bad Request");
  const auto bad = [](std::string_view why) {
    const std::string status = fmt::format("400 Bad Request: {}", why);
    return RawReply(status, status);
  };
  const auto hosts = request.equal_range(http::field::host);
  const auto host_count = std::distance(hosts.first, hosts.second);
  if (host_count > 1) return bad("too many Host headers");
  if (request.version() >= 11) {
    // Only a single "chunked" is understood; anything else would leave the
    // body's end unknown.
    const auto codings = request.equal_range(http::field::transfer_encoding);
    const auto coding_count = std::distance(codings.first, codings.second);
    if (coding_count > 1 || (coding_count == 1 && !beast::iequals(codings.first->value(), "chunked"))) {
      return RawReply("501 Not Implemented", "Unsupported transfer encoding");
    }
    if (host_count == 0 && request.method() != http::verb::connect)
      return bad("missing required Host header");
  }
  if (host_count == 1 && !ValidHostValue(View(hosts.first->value()))) return bad("malformed Host header");
  return {};
}

void Serve(tcp::socket& socket, const Handler& handler) {
  Configure(socket);
  const net::ip::address peer = PeerOf(socket);
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // No limit. (An empty optional would be taken for a limit below any
    // length here.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream || (ec && !IsParseError(ec))) {
      break;  // the peer closed between requests, or the socket failed
    }
    if (ec) {
      Send(socket, ec == http::error::header_limit ? RawReply("431 Request Header Fields Too Large",
                                                              "431 Request Header Fields Too Large")
                                                   : RawReply("400 Bad Request", "400 Bad Request"));
      break;
    }
    const auto& request = parser.get();
    auto target = ParseRequestTarget(View(request.target()), request.method() == http::verb::connect);
    if (const std::string refusal = Refusal(request, target); !refusal.empty()) {
      Send(socket, refusal);
      break;
    }
    const bool awaits_continue =
        request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
    ConnectionExchange exchange(socket, buffer, parser, std::move(*target), peer, awaits_continue);
    Response response = handler(exchange);
    const bool close = !request.keep_alive() || AsksToClose(response) || !exchange.Reusable();
    Send(socket,
         Serialize(std::move(response), request.version(), request.method() == http::verb::head, close));
    if (close) break;
  }
  Close(socket);
}

}  // namespace

void Response::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& field) { return SameLetters(field.first, name); });
  headers.emplace_back(name, value);
}

void ServeConnection(tcp::socket socket, const Handler& handler) {
  try {
    Serve(socket, handler);
  } catch (const std::exception&) {
    // Out of memory or a failing socket: only this connection is lost.
    beast::error_code ec;
    socket.close(ec);
  }
}

}  // namespace ostrel::server
