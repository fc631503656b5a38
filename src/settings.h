// The installation's settings file.
//
// Plain "key = value" lines; blank lines and lines starting with '#' are
// ignored, blanks around keys and values are dropped. The file lives at
// /etc/quorvel-sdk2/backend.conf unless QUORVEL_SDK2_SETTINGS names another.
// Keys: ca_file, cert_file, key_file (PEM files of the backend channel's CA
// certificate, client certificate and PKCS#8 client key), target_name (the
// name the backend's certificate carries), openvpn_binary (the tunnel
// daemon that the engine runs, default /usr/sbin/openvpn).
#ifndef QUORVEL_SRC_SETTINGS_H_
#define QUORVEL_SRC_SETTINGS_H_

#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace quorvel::settings {

// Where the settings file is looked for.
std::string settingsPath();

class Settings {
 public:
  // Reads and parses the file. The error names the file and what is wrong.
  static tl::expected<Settings, std::string> load(const std::string& path = settingsPath());

  const std::string& path() const { return path_; }
  std::optional<std::string> get(const std::string& key) const;
  // The value of `key`, or an error naming the file and the key.
  tl::expected<std::string, std::string> require(const std::string& key) const;

 private:
  std::string path_;
  std::map<std::string, std::string> values_;
};

// The installation's default material for the backend channel.
struct BackendCredentials {
  std::string caCert;      // PEM
  std::string clientCert;  // PEM
  std::string clientKey;   // PEM, PKCS#8
  std::string targetName;
};

// Loads the four items from the settings file and the PEM files it names.
// The error names the file and the item that is missing or unreadable.
tl::expected<BackendCredentials, std::string> loadBackendCredentials();

// The tunnel daemon's path: openvpn_binary when the settings file is
// readable and sets it, else /usr/sbin/openvpn.
std::string openvpnBinary();

}  // namespace quorvel::settings

#endif  // QUORVEL_SRC_SETTINGS_H_
