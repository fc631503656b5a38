// Shared pieces of the SDK tests: a private working directory for the
// process (the SDK writes "sdk2.log" there), a reader for what the SDK has
// appended to that log, and installation settings for a test backend.
#ifndef QUORVEL_TESTS_SDK_SDK_FIXTURE_H_
#define QUORVEL_TESTS_SDK_SDK_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "quorvel/client.h"
#include "quorvel/status.h"
#include "test_backend.h"
#include "test_files.h"

namespace quorvel {
void PrintTo(const status& s, std::ostream* out);
}  // namespace quorvel

namespace quorvel::testing {

// The process's private working directory, made and entered before the
// first test runs and removed after the last.
const std::string& workDir();

// One entry of "sdk2.log", split at its pattern.
struct LogLine {
  std::string logger;  // "quorvel" or "core"
  std::string level;   // "info", "warning", ...
  std::string message;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// What the SDK appends to "sdk2.log" from the moment this is made.
class LogCapture {
 public:
  LogCapture();
  // Flushes the loggers, then returns the new text.
  std::string text() const;
  // The new text's lines, without their line feeds.
  std::vector<std::string> rawLines() const;
  // The new entries of one logger (all loggers when `logger` is empty);
  // lines that are not entries (the empty line after an engine text) are
  // left out.
  std::vector<LogLine> entries(const std::string& logger = "quorvel") const;
  std::vector<std::string> messages(const std::string& logger = "quorvel") const;

 private:
  uintmax_t start_;
};

// The client side of `pki` as a TLS block.
BackendTLS tlsFor(const TestPki& pki);

// Writes ca.pem, client.pem, client.key and a settings file naming them (and
// `targetName`, and `openvpnBinary` unless it is empty) into a fresh
// directory below workDir(); returns the settings file's path.
std::string writeSettings(const TestPki& pki, const std::string& targetName,
                          const std::string& openvpnBinary = "");

// Points QUORVEL_SDK2_SETTINGS at `path` while it lives.
class ScopedSettings {
 public:
  explicit ScopedSettings(const std::string& path);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
};

// A test backend with a client's installation settings pointing at it.
class BackendTest : public ::testing::Test {
 protected:
  BackendTest();

  // A configuration for the backend, without a TLS block.
  ClientConfig config() const;

  TestBackend backend;
  ScopedSettings settings;
};

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SDK_SDK_FIXTURE_H_
