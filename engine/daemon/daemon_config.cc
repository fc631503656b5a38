#include "daemon/daemon_config.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "profile_text.h"

namespace openvpn::engine::daemon {
namespace {

// Below this the daemon does not log the pushed options and link details that
// the connection information is read from.
constexpr int kMinimumVerbosity = 3;

void appendLine(std::string& out, std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

}  // namespace

std::string daemonProfileText(const Profile& approved) {
  std::string out;
  for (const Directive& directive : approved.directives) appendLine(out, directiveLine(directive));
  for (const auto& [tag, block] : approved.inlineBlocks) {
    appendLine(out, "<" + tag + ">");
    out += block.body;
    appendLine(out, "</" + tag + ">");
  }
  for (const ConnectionBlock& connection : approved.connections) {
    appendLine(out, "<connection>");
    for (const Directive& directive : connection.directives) appendLine(out, directiveLine(directive));
    appendLine(out, "</connection>");
  }
  return out;
}

std::vector<std::string> daemonArguments(const DaemonSetup& setup, const Profile& profile) {
  int verbosity = kMinimumVerbosity;
  if (const Directive* verb = profile.find("verb"); verb && !verb->args.empty()) {
    int asked = 0;
    const std::string& value = verb->args[0];
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), asked);
    if (ec == std::errc() && end == value.data() + value.size()) {
      verbosity = std::max(verbosity, std::min(asked, 11));
    }
  }
  std::vector<std::string> args = {
      setup.binary,
      "--config", setup.configPath,
      // The daemon connects to the engine's socket and quits when it goes away,
      // so that it never outlives the engine.
      "--management", setup.managementSocket, "unix",
      "--management-client",
      "--management-hold",
      "--management-up-down",
      // Credentials are asked of the engine, never on a console.
      "--management-query-passwords",
      "--suppress-timestamps",
      "--verb", std::to_string(verbosity),
      // Keeps the tun device open across restarts: once the daemon has given
      // up root it could not open a new one.
      "--persist-tun",
  };
  if (!setup.user.empty()) {
    // What the profile can make the daemon do, it does without root from
    // the moment the tunnel is up.
    args.insert(args.end(), {"--user", setup.user, "--group", setup.group});
  }
  return args;
}

}  // namespace openvpn::engine::daemon
