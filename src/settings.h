// The installation's settings file.
//
// Plain "key = value" lines; blank lines and lines starting with '#' are
// ignored, blanks around keys and values are dropped. The file lives at
// /etc/quorvel-sdk2/backend.conf unless QUORVEL_SDK2_SETTINGS names another.
// Keys: ca_file, cert_file, key_file (PEM files of the backend channel's CA
// certificate, client certificate and PKCS#8 client key), target_name (the
// name the backend's certificate carries), openvpn_binary (the tunnel
// daemon that the engine runs, default /usr/sbin/openvpn), daemon_user (the
// account a root daemon switches to, default nobody).
//
// In secure mode (a host started with file capabilities, set-user-ID or
// set-group-ID) the caller's environment belongs to the caller, who may not
// hold the host's privileges: QUORVEL_SDK2_SETTINGS is ignored, and the
// settings file and the daemon program it names are used only when only
// root can change them.
#ifndef QUORVEL_SRC_SETTINGS_H_
#define QUORVEL_SRC_SETTINGS_H_

#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "openvpn/engine/daemon_settings.h"

namespace quorvel::settings {

// Whether this process runs in secure mode: the kernel's AT_SECURE.
bool secureMode();

// Where the settings file is looked for, and how.
struct Source {
  std::string path;
  // Only a file that only root can change may be read.
  bool rootOnly = false;
  // QUORVEL_SDK2_SETTINGS is set but not followed.
  bool environmentIgnored = false;
};

// The source for a process in secure mode or not, given the value of
// QUORVEL_SDK2_SETTINGS (nullptr when unset).
Source sourceFor(bool secure, const char* environmentPath);
// This process's.
Source source();

// What a client logs once when it is constructed, if anything: that
// QUORVEL_SDK2_SETTINGS is ignored.
std::optional<std::string> notice(const Source& source);

class Settings {
 public:
  struct LoadError {
    std::string message;  // names the file and what is wrong
    // The file is there, but another account than root could change it.
    bool untrusted = false;
  };

  // Reads and parses the file.
  static tl::expected<Settings, LoadError> load(const Source& from = source());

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

// The tunnel daemon's settings: openvpn_binary and daemon_user when the
// settings file is readable and sets them, else the defaults. Refused in
// secure mode when the settings file, or the daemon program, is one that
// another account than root could change.
openvpn::engine::DaemonSettingsOrRefusal daemonSettings(const Source& from = source());

}  // namespace quorvel::settings

#endif  // QUORVEL_SRC_SETTINGS_H_
