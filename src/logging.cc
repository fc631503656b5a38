/*
 * Sets up the process's two loggers once and routes tunnel-engine lines to the engine one, looked
 * up by name per line.
 */
#include "logging.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <vector>

namespace quorvel {
namespace {

constexpr const char* kSdkLogger = "quorvel";
constexpr const char* kEngineLogger = "core";
constexpr const char* kLogFile = "sdk2.log";
constexpr const char* kPattern = "[%H:%M:%S.%e %z] [thread %t] [%n] [%l] %v";

}  // namespace

std::shared_ptr<spdlog::logger> initLoggers() {
  // A later call returns the registered logger untouched: its sinks, level and flusher stay. A
  // level set to off by one client therefore holds for all.
  if (auto existing = spdlog::get(kSdkLogger)) return existing;

  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic));
  // The file is opened without truncation, so each process appends to the existing log.
  sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(kLogFile, /*truncate=*/false));
  for (const auto& sink : sinks) sink->set_pattern(kPattern);

  auto sdkLogger = std::make_shared<spdlog::logger>(kSdkLogger, sinks.begin(), sinks.end());
  // The clone shares the same sink objects, so both loggers write to one standard output and one
  // file with one pattern.
  auto engineLogger = sdkLogger->clone(kEngineLogger);
  spdlog::flush_every(std::chrono::seconds(5));
  spdlog::register_logger(sdkLogger);
  spdlog::register_logger(engineLogger);
  // If either name is already taken, register_logger throws before this return. The loggers made
  // above are then discarded.
  return spdlog::get(kSdkLogger);
}

void logEngineLine(const std::string& text) {
  // Looked up per line so that a host that replaces "core" is honoured.
  if (auto engineLogger = spdlog::get(kEngineLogger)) {
    engineLogger->log(spdlog::level::info, spdlog::string_view_t(text));
  }
}

}  // namespace quorvel
