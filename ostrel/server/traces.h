// The records behind the two diagnostic pages.
#ifndef OSTREL_SERVER_TRACES_H_
#define OSTREL_SERVER_TRACES_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrel::server {

// Recent activity for the two diagnostic pages: forwarded requests with
// their outcome and duration, and events (start-up, failed forwards).
// Bounded: the newest kKept entries of each kind, every text cut to
// kTextLimit bytes. Safe to use from any thread.
class Traces {
 public:
  static constexpr std::size_t kKept = 100;
  static constexpr std::size_t kTextLimit = 256;

  // `failure` is empty for a request that was answered with a reply.
  void RecordRequest(std::string_view url, std::chrono::steady_clock::duration took,
                     std::string_view failure);
  void RecordEvent(std::string_view text);

  // The pages as HTML documents; `memory` says what request bodies hold.
  std::string RequestsPage(std::string_view memory) const;
  std::string EventsPage() const;

 private:
  struct Entry {
    std::chrono::system_clock::time_point when;
    std::string text;     // the url, or the event
    std::string failure;  // requests only; empty on success
    std::chrono::steady_clock::duration took{};
  };

  static void Keep(std::deque<Entry>& entries, Entry entry);

  mutable std::mutex mutex_;
  std::deque<Entry> requests_;
  std::deque<Entry> events_;
  std::uint64_t forwarded_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_TRACES_H_
