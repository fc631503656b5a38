/*
 * Gives the SDK tests a private working directory and a reader for the SDK's log there. A global
 * gtest environment makes a fresh temporary directory and enters it before the first test, then
 * leaves and removes it after the last, so the relative kLogFile resolves inside it. LogCapture
 * records the log's size when it is made; text() flushes every spdlog logger and reads from that
 * offset, and rawLines, entries and messages each build on the one before. writeSettings writes
 * PEM files and a settings file into a numbered subdirectory, ScopedSettings points the
 * environment variable at that file, and BackendTest combines the two for one test backend.
 */
#include "sdk_fixture.h"

#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace quorvel {
// Lets gtest print a status in a failed expectation as {code, "message", "details"}.
void PrintTo(const status& s, std::ostream* out) {
  *out << "{" << s.code << ", \"" << s.message << "\", \"" << s.details << "\"}";
}
}  // namespace quorvel

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

class WorkDirEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer. If
    // it fails, FAIL() returns from SetUp, leaving dir() empty and the current directory
    // unchanged.
    std::string pattern = (fs::temp_directory_path() / "quorvel-sdk-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) FAIL() << "cannot make a working directory";
    dir() = pattern;
    fs::current_path(dir());
  }
  void TearDown() override {
    // Errors are ignored so that teardown never throws. The process leaves the directory before it
    // is removed.
    std::error_code ignored;
    fs::current_path("/", ignored);
    fs::remove_all(dir(), ignored);
  }
  // A function-local static, so workDir() can reach the path without depending on the order of
  // static initialisation.
  static std::string& dir() {
    static std::string path;
    return path;
  }
};

::testing::Environment* const kWorkDir = ::testing::AddGlobalTestEnvironment(new WorkDirEnvironment);

const char* const kLogFile = "sdk2.log";

// spdlog may buffer. Flushing every registered logger makes the file's size and contents include
// everything logged so far.
void flushLoggers() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

// A log that does not exist yet counts as size 0, so a capture made before the first entry starts
// at the beginning.
uintmax_t logSize() {
  flushLoggers();
  std::error_code error;
  uintmax_t size = fs::file_size(kLogFile, error);
  return error ? 0 : size;
}

// "[HH:MM:SS.mmm +hh:mm] [thread N] [logger] [level] message"
std::optional<LogLine> parseEntry(const std::string& line) {
  // The bounds check comes first, so a range that runs past the end is false rather than read.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > line.size()) return false;
    return std::all_of(line.begin() + at, line.begin() + at + n, [](char c) { return std::isdigit(c); });
  };
  // Fixed offsets: in "[12:34:56.789 +01:00] [thread 42] [quorvel] [info] hi" the hours are at 1,
  // the milliseconds at 10–12, the zone sign at 14 and "] [thread " at 20–29. The thread id starts
  // at 30, which size > 30 guarantees holds at least one character.
  const bool stamp = line.size() > 30 && line[0] == '[' && digits(1, 2) && line[3] == ':' && digits(4, 2) &&
                     line[6] == ':' && digits(7, 2) && line[9] == '.' && digits(10, 3) && line[13] == ' ' &&
                     (line[14] == '+' || line[14] == '-') && digits(15, 2) && line[17] == ':' &&
                     digits(18, 2) && line.compare(20, 10, "] [thread ") == 0;
  if (!stamp) return std::nullopt;
  size_t idEnd = line.find(']', 30);
  // The thread id must be non-empty and made only of digits.
  if (idEnd == std::string::npos || idEnd == 30 || !digits(30, idEnd - 30)) return std::nullopt;
  // Expects " [" at `at`. Writes `out` only when a closing ']' is found and returns the position
  // after it; otherwise it returns npos.
  auto bracketed = [&](size_t at, std::string* out) -> size_t {
    if (line.compare(at, 2, " [") != 0) return std::string::npos;
    size_t end = line.find(']', at + 2);
    if (end == std::string::npos) return end;
    *out = line.substr(at + 2, end - at - 2);
    return end + 1;
  };
  LogLine entry;
  size_t next = bracketed(idEnd + 1, &entry.logger);
  if (next == std::string::npos) return std::nullopt;
  next = bracketed(next, &entry.level);
  // After the level there must be exactly one space; the rest is the message. The example above
  // gives logger "quorvel", level "info" and message "hi".
  if (next == std::string::npos || line.compare(next, 1, " ") != 0) return std::nullopt;
  entry.message = line.substr(next + 1);
  return entry;
}

}  // namespace

const std::string& workDir() { return WorkDirEnvironment::dir(); }

// logSize flushes first, so entries buffered before the capture count as earlier text.
LogCapture::LogCapture() : start_(logSize()) {}

std::string LogCapture::text() const {
  flushLoggers();
  std::ifstream in(kLogFile, std::ios::binary);
  if (!in) return {};
  // The file is opened in binary mode so the byte offset from file_size matches the stream
  // position.
  in.seekg(static_cast<std::streamoff>(start_));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LogCapture::rawLines() const {
  std::vector<std::string> lines;
  std::istringstream in(text());
  // getline drops each line feed; a trailing line feed adds no empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<LogLine> LogCapture::entries(const std::string& logger) const {
  std::vector<LogLine> result;
  for (const std::string& line : rawLines()) {
    std::optional<LogLine> entry = parseEntry(line);
    // Lines that do not parse as entries are dropped. An empty `logger` keeps entries of every
    // logger.
    if (entry && (logger.empty() || entry->logger == logger)) result.push_back(std::move(*entry));
  }
  return result;
}

std::vector<std::string> LogCapture::messages(const std::string& logger) const {
  std::vector<std::string> result;
  for (LogLine& line : entries(logger)) result.push_back(std::move(line.message));
  return result;
}

BackendTLS tlsFor(const TestPki& pki) {
  return BackendTLS{pki.ca.certPem, pki.client.certPem, pki.client.keyPem, pki.serverName};
}

std::string writeSettings(const TestPki& pki, const std::string& targetName,
                          const std::string& openvpnBinary) {
  static std::atomic<int> counter{0};
  // The pre-increment makes the first directory settings-1. The counter is never reset, so every
  // call gets its own directory, even across tests in one process.
  fs::path dir = fs::path(workDir()) / ("settings-" + std::to_string(++counter));
  fs::create_directories(dir);
  writeFile(dir / "ca.pem", pki.ca.certPem);
  writeFile(dir / "client.pem", pki.client.certPem);
  writeFile(dir / "client.key", pki.client.keyPem);
  std::string path = dir / "backend.conf";
  // Only the openvpn_binary line is optional; it is left out when the path is empty.
  writeFile(path,
            "# test installation\n"
            "ca_file = " +
                (dir / "ca.pem").string() + "\n" + "cert_file = " + (dir / "client.pem").string() + "\n" +
                "key_file = " + (dir / "client.key").string() + "\n" + "\n" + "target_name = " + targetName +
                "\n" + (openvpnBinary.empty() ? "" : "openvpn_binary = " + openvpnBinary + "\n"));
  return path;
}

// Overwrites any existing value. The destructor unsets the variable instead of restoring an
// earlier one.
ScopedSettings::ScopedSettings(const std::string& path) { setenv("QUORVEL_SDK2_SETTINGS", path.c_str(), 1); }
ScopedSettings::~ScopedSettings() { unsetenv("QUORVEL_SDK2_SETTINGS"); }

// backend is declared before settings, so it is already constructed when backend.pki() is called
// here.
BackendTest::BackendTest() : settings(writeSettings(backend.pki(), backend.pki().serverName)) {}

ClientConfig BackendTest::config() const {
  ClientConfig config;
  config.remote = backend.address();
  return config;
}

}  // namespace quorvel::testing
