// Lines out of a non-blocking descriptor: the daemon's management session
// and its output pipe.
//
// LineBuffer collects bytes and hands out each complete line, without its
// line feed; drain() reads what a descriptor has now into a buffer. A line
// longer than kMaxLine is handed out in pieces, so that a daemon that never
// ends its line cannot make the engine hold its output without bound.
#ifndef OPENVPN_ENGINE_DAEMON_LINE_READER_H_
#define OPENVPN_ENGINE_DAEMON_LINE_READER_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace openvpn::engine::daemon {

// A line longer than this is passed on in pieces.
constexpr size_t kMaxLine = 64 * 1024;

// Collects bytes and hands out complete lines.
class LineBuffer {
 public:
  template <typename Handler>
  void feed(const char* data, size_t size, Handler&& handler) {
    pending_.append(data, size);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      handler(std::string_view(pending_).substr(start, nl - start));
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxLine) flush(handler);
  }
  template <typename Handler>
  void flush(Handler&& handler) {
    if (!pending_.empty()) handler(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

enum class ReadResult { Open, Closed };

// Reads what is available from a non-blocking descriptor. At its end (or on
// a read error) the unfinished last line is handed out too, and the answer
// is Closed.
template <typename Handler>
ReadResult drain(int fd, LineBuffer& buffer, Handler&& handler) {
  char chunk[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n > 0) {
      buffer.feed(chunk, static_cast<size_t>(n), handler);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::Open;
    buffer.flush(handler);
    return ReadResult::Closed;
  }
}

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_LINE_READER_H_
