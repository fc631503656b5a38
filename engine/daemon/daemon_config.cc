#include "daemon/daemon_config.h"

#include <algorithm>
#include <iterator>
#include <cctype>
#include <charconv>

#include "profile_text.h"

namespace openvpn::engine::daemon {
namespace {

// Below this the daemon does not log the pushed options and link details that
// the connection information is read from.
constexpr int kMinimumVerbosity = 3;

// The options the daemon allows inside a <connection> block.
constexpr std::string_view kConnectionOptions[] = {
    "bind",     "connect-retry", "connect-retry-max", "connect-timeout", "explicit-exit-notify",
    "float",    "fragment",      "http-proxy",        "http-proxy-option", "key-direction",
    "link-mtu", "local",         "lport",             "mssfix",          "mtu-disc",
    "nobind",   "port",          "proto",             "rport",           "server-poll-timeout",
    "socks-proxy", "tls-auth",   "tls-crypt",         "tun-mtu",         "tun-mtu-extra",
};

std::string_view directiveName(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  return bareDirectiveName(line.substr(0, end));
}

}  // namespace

bool isConnectionOption(std::string_view name) {
  return std::find(std::begin(kConnectionOptions), std::end(kConnectionOptions), name) !=
         std::end(kConnectionOptions);
}

std::string daemonProfileText(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }

  size_t firstBlock = lines.size();  // the line of the first "<connection>"
  std::vector<bool> moved(lines.size(), false);
  bool inConnection = false;
  std::string openTag;  // the open inline block
  size_t openTagLine = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trimSpace(lines[i]);
    if (!openTag.empty()) {
      if (line == "</" + openTag + ">") {
        if (!inConnection && openTagLine > firstBlock && isConnectionOption(openTag)) {
          std::fill(moved.begin() + static_cast<long>(openTagLine),
                    moved.begin() + static_cast<long>(i) + 1, true);
        }
        openTag.clear();
      }
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line == "<connection>") {
      inConnection = true;
      firstBlock = std::min(firstBlock, i);
    } else if (line == "</connection>") {
      inConnection = false;
    } else if (line[0] == '<' && line.back() == '>' && line.size() > 2 && line[1] != '/') {
      openTag = std::string(line.substr(1, line.size() - 2));
      openTagLine = i;
    } else if (!inConnection && i > firstBlock) {
      std::string_view name = directiveName(line);
      if (name != "remote" && isConnectionOption(name)) moved[i] = true;
    }
  }

  std::string out;
  out.reserve(text.size() + 1);
  auto append = [&out](std::string_view line) {
    out.append(line);
    out.push_back('\n');
  };
  for (size_t i = 0; i < firstBlock && i < lines.size(); ++i) append(lines[i]);
  for (size_t i = firstBlock; i < lines.size(); ++i) {
    if (moved[i]) append(lines[i]);
  }
  for (size_t i = firstBlock; i < lines.size(); ++i) {
    if (!moved[i]) append(lines[i]);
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
  return {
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
  };
}

}  // namespace openvpn::engine::daemon
