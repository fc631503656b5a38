// The SDK's two loggers: "quorvel" for its own lines and "core" for the
// tunnel engine's, sharing a standard-output sink and the file "sdk2.log" in
// the working directory. The first client of the process creates them and
// the 5-second flusher; every later client reuses them.
#ifndef QUORVEL_SRC_LOGGING_H_
#define QUORVEL_SRC_LOGGING_H_

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace quorvel {

// The logger "quorvel", created with its sinks, "core" and the flusher when
// it is not registered yet. Throws the logging library's error when
// "sdk2.log" cannot be opened or a logger name is taken.
std::shared_ptr<spdlog::logger> initLoggers();

// Writes one line of the tunnel engine to "core" at info, unchanged (no
// formatting); drops it when no "core" logger is registered.
void logEngineLine(const std::string& text);

}  // namespace quorvel

#endif  // QUORVEL_SRC_LOGGING_H_
