#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "quote.h"

namespace ostrel::log {
namespace {

struct Logger {
  std::mutex mutex;
  int fd = STDERR_FILENO;
  bool with_source = false;
};

// Never destroyed: connection threads may still log while the process ends.
Logger& TheLogger() {
  static Logger* logger = new Logger;
  return *logger;
}

// The system's reason for `error`, in the lower case of the bridge's other
// messages ("permission denied").
std::string Reason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

tl::expected<void, std::string> OpenFile(std::string_view program) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(program).parent_path();
  if (dir.is_relative()) {
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error) return tl::unexpected("getwd: " + Reason(error.value()));
    dir = cwd / dir;
  }
  const std::string path = (dir / "service.log").lexically_normal().string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(fmt::format("open {}: {}", path, Reason(errno)));
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  logger.fd = fd;
  logger.with_source = true;
  return {};
}

std::string LocalTime(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

namespace {

// "YYYY/MM/DD HH:MM:SS ", the source location if `where` is given, the
// message with its controls escaped, and the newline.
std::string Line(std::string_view message, const std::source_location* where) {
  std::string line = LocalTime(std::time(nullptr)) + " ";
  if (where != nullptr) {
    std::string_view file = where->file_name();
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line += fmt::format("{}:{}: ", file, where->line());
  }
  if (message.ends_with('\n')) message.remove_suffix(1);
  line += EscapeControls(message);
  line += '\n';
  return line;
}

// One write for the whole line; a short or failed write loses the line.
void Write(int fd, const std::string& line) {
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
}

}  // namespace

void Print(std::string_view message, std::source_location where) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  Write(logger.fd, Line(message, logger.with_source ? &where : nullptr));
}

void PrintFailure(std::string_view message, std::source_location where) {
  Print(message, where);
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  if (logger.fd != STDERR_FILENO) Write(STDERR_FILENO, Line(message, nullptr));
}

}  // namespace ostrel::log
