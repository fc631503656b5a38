// The bridge's process-wide log: "service.log" beside the program.
#ifndef OSTREL_LOG_H_
#define OSTREL_LOG_H_

#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::log {

// The process-wide logger. Until OpenFile succeeds it writes to standard
// error as "YYYY/MM/DD HH:MM:SS message"; afterwards to its file as
// "YYYY/MM/DD HH:MM:SS file.cc:LINE: message", local time, the source file
// name without its directories. A newline is added unless the message ends
// with one. Control characters in the message (but that final newline) are
// escaped as EscapeControls does, so that text from outside can never end a
// line or start one that looks like ours. Every line is formatted whole and
// written with one write call under a lock, so lines of concurrent callers
// never interleave; a line that cannot be written is lost.

// Opens (appending, creating with mode 0666 before the umask) the file
// "service.log" in the directory part of `program` (the program path as it
// was started, no search path, no symbolic links resolved), made absolute
// against the working directory. Called once, before any concurrent use. On
// failure returns the reason, e.g. "open /abs/dir/service.log: permission
// denied".
tl::expected<void, std::string> OpenFile(std::string_view program);

// "YYYY/MM/DD HH:MM:SS" of `when` in local time, as every line starts.
std::string LocalTime(std::time_t when);

// Writes one line.
void Print(std::string_view message, std::source_location where = std::source_location::current());

// Writes the line of a failure that ends the program: to the log, and to
// standard error too in the early form (date, time, message), for whoever
// started the program. The caller ends it.
void PrintFailure(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace ostrel::log

#endif  // OSTREL_LOG_H_
