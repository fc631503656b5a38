/*
 * Finds, reads and parses the settings file, and derives the backend credentials and the daemon
 * settings from it. source() picks the path from AT_SECURE and the environment variable.
 * Settings::load runs rootOnlyPath first when the source requires it, then splits "key = value"
 * lines into a map. loadBackendCredentials and daemonSettings each load the file again and read
 * its keys through get and require.
 */
#include "settings.h"

#include <sys/auxv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "root_only_path.h"

namespace quorvel::settings {
namespace {

constexpr const char* kDefaultPath = "/etc/quorvel-sdk2/backend.conf";
constexpr const char* kVariable = "QUORVEL_SDK2_SETTINGS";
constexpr const char* kSecureMode =
    "in secure mode (file capabilities, set-user-ID or set-group-ID) the host";

// Blanks, tabs and carriage returns are stripped at both ends, so files with CRLF line ends parse
// the same way. An all-blank line becomes empty.
std::string trim(const std::string& s) {
  const char* blanks = " \t\r";
  size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string::npos) return {};
  size_t end = s.find_last_not_of(blanks);
  return s.substr(begin, end - begin + 1);
}

tl::expected<std::string, std::string> readText(const std::string& path) {
  // errno is cleared first, so a failure that sets no errno gives a message without an old reason
  // appended.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return tl::unexpected("cannot read " + path + (errno ? ": " + std::string(std::strerror(errno)) : ""));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Only a hard read error counts here, so an empty file reads as empty text.
  if (in.bad()) return tl::unexpected("cannot read " + path);
  return text.str();
}

}  // namespace

bool secureMode() { return ::getauxval(AT_SECURE) != 0; }

Source sourceFor(bool secure, const char* environmentPath) {
  // An empty value counts as unset, so the default path is used.
  const bool set = environmentPath && *environmentPath;
  // In secure mode the path is always the default and the file must be root-only.
  // environmentIgnored records only that the variable was set.
  if (secure) return Source{kDefaultPath, true, set};
  return Source{set ? environmentPath : kDefaultPath, false, false};
}

Source source() { return sourceFor(secureMode(), std::getenv(kVariable)); }

std::optional<std::string> notice(const Source& source) {
  if (!source.environmentIgnored) return std::nullopt;
  return std::string("ignoring $") + kVariable + ": " + kSecureMode +
         " takes nothing from its caller's environment; the settings come from " + source.path;
}

tl::expected<Settings, Settings::LoadError> Settings::load(const Source& from) {
  std::string path = from.path;
  struct stat file {};
  // The root-only check runs only when stat finds the file. A missing file falls through to
  // readText, which reports it as unreadable, so untrusted is set only for a file that exists but
  // fails the check.
  if (from.rootOnly && ::stat(path.c_str(), &file) == 0) {
    // Read by the path that was checked.
    auto checked = rootOnlyPath(path);
    if (!checked) {
      return tl::unexpected(LoadError{"settings file " + path + " is not used: " + checked.error() + "; " +
                                          kSecureMode + " reads only settings that only root can change",
                                      true});
    }
    path = *checked;
  }
  auto text = readText(path);
  if (!text) return tl::unexpected(LoadError{"settings file: " + text.error()});
  Settings settings;
  // The path is kept as given, not in its canonical form, so later messages name the path that was
  // configured.
  settings.path_ = from.path;
  std::istringstream lines(*text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::string content = trim(line);
    if (content.empty() || content[0] == '#') continue;
    size_t equals = content.find('=');
    // A line with no '=' or nothing before it is an error. Only the first '=' splits, so "a = b =
    // c" gives key "a" and value "b = c".
    std::string key = equals == std::string::npos ? "" : trim(content.substr(0, equals));
    if (key.empty()) {
      return tl::unexpected(LoadError{"settings file " + from.path + ": line " + std::to_string(number) +
                                      " is not a \"key = value\" line"});
    }
    // For a duplicate key, the later line wins.
    settings.values_[key] = trim(content.substr(equals + 1));
  }
  return settings;
}

std::optional<std::string> Settings::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

tl::expected<std::string, std::string> Settings::require(const std::string& key) const {
  auto value = get(key);
  // An empty value counts as missing, so "ca_file =" fails like an absent key.
  if (!value || value->empty()) {
    return tl::unexpected("settings file " + path_ + ": missing " + key);
  }
  return *value;
}

tl::expected<BackendCredentials, std::string> loadBackendCredentials() {
  auto settings = Settings::load();
  if (!settings) return tl::unexpected(settings.error().message);
  // Each PEM key holds a file path, and that file is read whole. An error names the settings file
  // and the key.
  auto pem = [&](const char* key) -> tl::expected<std::string, std::string> {
    auto file = settings->require(key);
    if (!file) return tl::unexpected(file.error());
    auto text = readText(*file);
    if (!text) {
      return tl::unexpected("settings file " + settings->path() + ": " + key + ": " + text.error());
    }
    return text;
  };
  // The items are checked in the order ca, cert, key, then target, and the first one missing or
  // unreadable is the one reported.
  auto ca = pem("ca_file");
  if (!ca) return tl::unexpected(ca.error());
  auto cert = pem("cert_file");
  if (!cert) return tl::unexpected(cert.error());
  auto key = pem("key_file");
  if (!key) return tl::unexpected(key.error());
  auto target = settings->require("target_name");
  if (!target) return tl::unexpected(target.error());
  return BackendCredentials{std::move(*ca), std::move(*cert), std::move(*key), std::move(*target)};
}

openvpn::engine::DaemonSettingsOrRefusal daemonSettings(const Source& from) {
  openvpn::engine::DaemonSettings daemon;
  auto settings = Settings::load(from);
  // A settings file that cannot be read or parsed is tolerated here, and the daemon defaults
  // stand. Only an untrusted file causes a refusal.
  if (settings) {
    if (auto binary = settings->get("openvpn_binary"); binary && !binary->empty()) daemon.binary = *binary;
    if (auto user = settings->get("daemon_user"); user && !user->empty()) daemon.user = *user;
  } else if (settings.error().untrusted) {
    return tl::unexpected(settings.error().message);
  }
  // In secure mode the daemon binary, whether the default or one named in the file, must pass the
  // root-only check. It is then replaced by its canonical path.
  if (from.rootOnly) {
    // Started by the path that was checked.
    auto program = rootOnlyPath(daemon.binary);
    if (!program) {
      return tl::unexpected("the tunnel daemon " + daemon.binary + " is not started: " + program.error() +
                            "; " + kSecureMode + " starts only a program that only root can change");
    }
    daemon.binary = *program;
  }
  return daemon;
}

}  // namespace quorvel::settings
