#include "daemon/daemon_config.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "profile/profile_text.h"

namespace openvpn::engine::daemon {
namespace {

// The daemon's verbosity, whatever the profile asks: from 3 it logs the
// pushed options and link details that the connection information is read
// from; above 4 it logs session keys (from 7) and packets, megabytes a
// second, into the SDK's log.
constexpr int kMinimumVerbosity = 3;
constexpr int kMaximumVerbosity = 4;
// How long a server may stay silent before the daemon tries the next one,
// where the profile does not say: the daemon's own default would wait out
// its TLS hand-window or ping-restart, a minute.
constexpr int kServerPollTimeoutSeconds = 10;

void appendLine(std::string& out, std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

}  // namespace

std::string daemonProfileText(const Profile& approved) {
  std::string out;
  for (const Directive& directive : approved.directives) appendLine(out, directiveLine(directive));
  for (const InlineBlock& block : approved.inlineBlocks) {
    appendLine(out, "<" + block.tag + ">");
    out += block.body;
    appendLine(out, "</" + block.tag + ">");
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
      verbosity = std::clamp(asked, kMinimumVerbosity, kMaximumVerbosity);
    }
  }
  std::vector<std::string> args = {setup.binary};
  // A server may push "verb" and "mute" too. The daemon applies the first
  // filter that matches, so these come before the profile's own; a pushed
  // option whose name is quoted is the same option to the daemon, and none
  // that a server needs starts with a quote or a backslash.
  for (const char* pushed : {"verb", "mute", "\"", "'", "\\"}) {
    args.insert(args.end(), {"--pull-filter", "ignore", pushed});
  }
  // A default that the profile's own "server-poll-timeout" or
  // "connect-timeout" overrides, so it is read before the profile: the daemon
  // starts each <connection> block from the values read before it. After
  // --config it would miss every block, and override the profile's value
  // for its remote lines.
  args.insert(args.end(), {"--server-poll-timeout", std::to_string(kServerPollTimeoutSeconds)});
  args.insert(args.end(), {
                              "--config",
                              setup.configPath,
                              // The daemon connects to the engine's socket and quits when it goes away,
                              // so that it never outlives the engine.
                              "--management",
                              setup.managementSocket,
                              "unix",
                              "--management-client",
                              "--management-hold",
                              "--management-up-down",
                              // Credentials are asked of the engine, never on a console.
                              "--management-query-passwords",
                              "--suppress-timestamps",
                              "--verb",
                              std::to_string(verbosity),
                              // A muted daemon leaves out repeats of a kind of line, among them the
                              // certificate check's and the pushed options that the engine reads.
                              "--mute",
                              "0",
                              // Keeps the tun device open across restarts: once the daemon has given
                              // up root it could not open a new one.
                              "--persist-tun",
                          });
  if (setup.account) {
    // What the profile can make the daemon do, it does without root from
    // the moment the tunnel is up. Its keys are inline, so a restart has no
    // file to read them from again; said outright, the daemon does not warn
    // at every start that a restart may fail.
    args.insert(args.end(),
                {"--user", setup.account->user, "--group", setup.account->group, "--persist-key"});
  }
  return args;
}

}  // namespace openvpn::engine::daemon
