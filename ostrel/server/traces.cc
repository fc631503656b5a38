/*
 * Keeps bounded histories of forwarded requests and events and renders them as HTML tables. Every
 * record and page method takes the one mutex, so calls from the RPC library's threads and from a
 * loop may overlap. Texts are cut when stored and escaped only when a page is drawn.
 */
#include "traces.h"

#include <fmt/format.h>

#include "log.h"
#include "server/html.h"

namespace ostrel::server {
namespace {

std::string Cut(std::string_view text) {
  // Kept text can be three bytes longer than kTextLimit: a 300-byte url keeps its first 256 bytes
  // plus "...".
  if (text.size() <= Traces::kTextLimit) return std::string(text);
  return std::string(text.substr(0, Traces::kTextLimit)) + "...";
}

std::string Stamp(std::chrono::system_clock::time_point when) {
  // The remainder after whole seconds is appended: 1234 ms past the epoch prints as ".234".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  return fmt::format("{}.{:03}", log::LocalTime(std::chrono::system_clock::to_time_t(when)), millis);
}

std::string Page(std::string_view title, std::string_view summary, std::string_view head,
                 std::string_view rows) {
  // Summary, head and rows go in as given, so callers escape what they pass.
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title></head><body>\n"
      "<h1>{0}</h1>\n<p>{1}</p>\n<table border=\"1\" "
      "cellpadding=\"3\">\n<tr>{2}</tr>\n{3}</table>\n</body></html>\n",
      title, summary, head, rows);
}

}  // namespace

void Traces::Keep(std::deque<Entry>& entries, Entry entry) {
  entries.push_front(std::move(entry));
  // Newest at the front, and past kKept the oldest goes, so pages list newest first without
  // sorting.
  if (entries.size() > kKept) entries.pop_back();
}

void Traces::RecordRequest(std::string_view url, std::chrono::steady_clock::duration took,
                           std::string_view failure) {
  // The clock is read before the lock, so waiting for another thread does not move the stamp.
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  ++forwarded_;
  Keep(requests_, {now, Cut(url), Cut(failure), took});
  if (!failure.empty()) {
    ++failed_;
    Keep(events_, {now, Cut(fmt::format("request for \"{}\" failed: {}", url, failure)), {}, {}});
  }
}

void Traces::RecordEvent(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  Keep(events_, {now, Cut(text), {}, {}});
}

std::string Traces::RequestsPage(std::string_view memory) const {
  std::lock_guard lock(mutex_);
  std::string rows;
  for (const Entry& e : requests_) {
    const double millis = std::chrono::duration<double, std::milli>(e.took).count();
    rows += fmt::format("<tr><td>{}</td><td>{:.3f} ms</td><td>{}</td><td>{}</td></tr>\n", Stamp(e.when),
                        millis, HtmlEscape(e.text), e.failure.empty() ? "ok" : HtmlEscape(e.failure));
  }
  return Page("/debug/requests",
              fmt::format("{} requests forwarded, {} failed; the newest {} shown, newest first.</p>\n<p>{}",
                          forwarded_, failed_, requests_.size(), HtmlEscape(memory)),
              "<th>when</th><th>took</th><th>url</th><th>outcome</th>", rows);
}

std::string Traces::EventsPage() const {
  std::lock_guard lock(mutex_);
  std::string rows;
  for (const Entry& e : events_)
    rows += fmt::format("<tr><td>{}</td><td>{}</td></tr>\n", Stamp(e.when), HtmlEscape(e.text));
  return Page("/debug/events", fmt::format("The newest {} events, newest first.", events_.size()),
              "<th>when</th><th>event</th>", rows);
}

}  // namespace ostrel::server
