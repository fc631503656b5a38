// A request body as a connection reads it.
#ifndef OSTREL_SERVER_REQUEST_BODY_H_
#define OSTREL_SERVER_REQUEST_BODY_H_

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
// GCC 12 with AddressSanitizer takes the empty boost::optional that the
// parser returns for a message without a length for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/message.hpp>
#pragma GCC diagnostic pop
#include <boost/optional/optional.hpp>

#include "utf8.h"

namespace ostrel::server {

// The bytes of a body so far, checked for UTF-8 as they come, so that a
// large body is never scanned in one go. Bytes nobody can use are only
// counted, not kept: those of a body that is skipped, and all of one found
// not to be UTF-8, which could never be forwarded.
class ArrivingBody {
 public:
  void Skip() {
    keep_ = false;
    std::string().swap(bytes_);
  }

  // May throw std::bad_alloc.
  void Append(std::string_view piece) {
    received_ += piece.size();
    if (!keep_) return;
    if (bytes_.size() + piece.size() > bytes_.capacity() && declared_ > bytes_.capacity()) {
      bytes_.reserve(static_cast<std::size_t>(declared_));
    }
    bytes_.append(piece);
    const std::size_t checked = CheckedUtf8Prefix(std::string_view(bytes_).substr(checked_));
    if (checked == std::string_view::npos) return NotUtf8();
    checked_ += checked;
  }

  // The body is whole.
  void Finish() {
    if (keep_ && !IsValidUtf8(std::string_view(bytes_).substr(checked_))) NotUtf8();
  }

  std::uint64_t received() const { return received_; }
  std::size_t kept() const { return bytes_.size(); }
  bool utf8() const { return utf8_; }
  std::string Take() { return std::move(bytes_); }

  // The length the client declared: `first` bytes of it are reserved now,
  // and the rest only once the body has outgrown them, since the
  // declaration is the client's word. Reserved, the bytes are never copied
  // as the body grows; the memory is touched only as they come.
  void Declare(std::uint64_t length, std::size_t first) {
    declared_ = std::min<std::uint64_t>(length, kLargestMessage);
    if (keep_) bytes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared_, first)));
  }

 private:
  void NotUtf8() {
    utf8_ = false;
    Skip();
  }

  // No message the call could send is longer.
  static constexpr std::uint64_t kLargestMessage = std::numeric_limits<int>::max();

  std::string bytes_;
  std::uint64_t declared_ = 0;
  std::size_t checked_ = 0;  // the front of bytes_ known to be UTF-8
  std::uint64_t received_ = 0;
  bool keep_ = true;
  bool utf8_ = true;
};

// The HTTP library's body type for an ArrivingBody, without a size limit
// and with a bounded reservation up front. Running out of memory fails the
// read, not the event loop.
struct RequestBody {
  using value_type = ArrivingBody;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      constexpr std::size_t kFirstReservation = 1 << 20;
      ec = {};
      try {
        body_.Declare(length.value_or(0), kFirstReservation);
      } catch (const std::bad_alloc&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t used = 0;
      try {
        for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
          body_.Append({static_cast<const char*>(piece.data()), piece.size()});
          used += piece.size();
        }
      } catch (const std::bad_alloc&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
      }
      return used;
    }

    void finish(boost::beast::error_code& ec) {
      ec = {};
      body_.Finish();
    }

   private:
    value_type& body_;
  };
};

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_REQUEST_BODY_H_
