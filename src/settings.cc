#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvel::settings {
namespace {

constexpr const char* kDefaultPath = "/etc/quorvel-sdk2/backend.conf";
constexpr const char* kDefaultOpenvpn = "/usr/sbin/openvpn";

std::string trim(const std::string& s) {
  const char* blanks = " \t\r";
  size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string::npos) return {};
  size_t end = s.find_last_not_of(blanks);
  return s.substr(begin, end - begin + 1);
}

tl::expected<std::string, std::string> readText(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return tl::unexpected("cannot read " + path + (errno ? ": " + std::string(std::strerror(errno)) : ""));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return tl::unexpected("cannot read " + path);
  return text.str();
}

}  // namespace

std::string settingsPath() {
  const char* path = std::getenv("QUORVEL_SDK2_SETTINGS");
  return path && *path ? path : kDefaultPath;
}

tl::expected<Settings, std::string> Settings::load(const std::string& path) {
  auto text = readText(path);
  if (!text) return tl::unexpected("settings file: " + text.error());
  Settings settings;
  settings.path_ = path;
  std::istringstream lines(*text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::string content = trim(line);
    if (content.empty() || content[0] == '#') continue;
    size_t equals = content.find('=');
    std::string key = equals == std::string::npos ? "" : trim(content.substr(0, equals));
    if (key.empty()) {
      return tl::unexpected("settings file " + path + ": line " + std::to_string(number) +
                            " is not a \"key = value\" line");
    }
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
  if (!value || value->empty()) {
    return tl::unexpected("settings file " + path_ + ": missing " + key);
  }
  return *value;
}

tl::expected<BackendCredentials, std::string> loadBackendCredentials() {
  auto settings = Settings::load();
  if (!settings) return tl::unexpected(settings.error());
  auto pem = [&](const char* key) -> tl::expected<std::string, std::string> {
    auto file = settings->require(key);
    if (!file) return tl::unexpected(file.error());
    auto text = readText(*file);
    if (!text) {
      return tl::unexpected("settings file " + settings->path() + ": " + key + ": " + text.error());
    }
    return text;
  };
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

std::string openvpnBinary() {
  auto settings = Settings::load();
  if (!settings) return kDefaultOpenvpn;
  auto value = settings->get("openvpn_binary");
  return value && !value->empty() ? *value : kDefaultOpenvpn;
}

}  // namespace quorvel::settings
