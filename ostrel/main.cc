// ostrel: lets a web front end reach a local gRPC service over plain HTTP.
// Every HTTP request becomes one call of "/route.Route/Echo"; its first
// reply goes back as JSON. Logs to "service.log" beside the program.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "log.h"
#include "options.h"
#include "server/server.h"
#include "service_limits.h"

int main(int argc, char** argv) {
  // A peer that goes away must end its connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc < 1 || argv[0] == nullptr) {
    ostrel::log::Print("init logger failed: no program path\n");
    return 1;
  }
  const std::string_view program = argv[0];
  if (const auto opened = ostrel::log::OpenFile(program); !opened) {
    ostrel::log::Print(fmt::format("init logger failed: {}\n", opened.error()));
    return 1;
  }

  ostrel::Options options;
  std::string diagnostics;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  switch (ostrel::ParseOptions(program, args, options, diagnostics)) {
    case ostrel::ParseResult::kHelp:
      std::fputs(diagnostics.c_str(), stderr);
      return 0;
    case ostrel::ParseResult::kError:
      std::fputs(diagnostics.c_str(), stderr);
      return 2;
    case ostrel::ParseResult::kOk:
      break;
  }

  ostrel::log::Print(fmt::format("gRPC server addr: {}\n", options.addr));
  // Serving ends only on a failure, which a supervisor must see.
  ostrel::log::PrintFailure(ostrel::server::Start(options, ostrel::ProgramLimits()));
  return 1;
}
