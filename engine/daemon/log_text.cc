/*
 * Pure string functions over the daemon's log lines: each scans its text with find and substr and
 * returns or collects what it finds, sharing no state.
 */
#include "daemon/log_text.h"

namespace openvpn::engine::daemon {

std::string linkProtocol(std::string_view text) {
  size_t at = text.find(" link remote: ");
  // A match at position 0 leaves no protocol word before the marker, so it counts as no match.
  if (at == std::string_view::npos || at == 0) return {};
  std::string proto(text.substr(0, at));
  // The suffix goes only when something is left: a bare "_CLIENT" of size 7 is returned unchanged.
  if (proto.size() > 7 && proto.compare(proto.size() - 7, 7, "_CLIENT") == 0) {
    proto.resize(proto.size() - 7);
  }
  return proto;
}

void collectPushedOptions(std::string_view text, std::map<std::string, std::string>& pushed) {
  size_t at = text.find("PUSH_REPLY,");
  if (at == std::string_view::npos) return;
  std::string_view rest = text.substr(at + 11);
  if (!rest.empty() && rest.back() == '\'') rest.remove_suffix(1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view option = rest.substr(0, comma);
    size_t blank = option.find(' ');
    std::string name(option.substr(0, blank));
    std::string value = blank == std::string_view::npos ? "" : std::string(option.substr(blank + 1));
    // An empty option, such as the one between two commas in a row, adds nothing.
    if (!name.empty()) pushed[name] = value;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

std::string word(const std::string& s, size_t index) {
  size_t begin = 0;
  for (size_t i = 0;; ++i) {
    // Runs of blanks count as one separator and leading blanks are skipped: word("  a  b", 1)
    // gives "b".
    begin = s.find_first_not_of(' ', begin);
    if (begin == std::string::npos) return {};
    size_t end = s.find(' ', begin);
    if (i == index) return s.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (end == std::string::npos) return {};
    begin = end;
  }
}

std::string serverHost(const std::vector<ClientAPI::RemoteEntry>& servers, const std::string& ip,
                       const std::string& port) {
  if (servers.size() == 1) return servers.front().host;
  std::string candidate;
  for (const auto& server : servers) {
    if (server.host == ip) return ip;
    // An entry without a port can mean any port; one with another port is passed over.
    if (!server.port.empty() && server.port != port) continue;
    if (!candidate.empty() && candidate != server.host) return ip;
    candidate = server.host;
  }
  return candidate.empty() ? ip : candidate;
}

bool isErrorLine(std::string_view line) {
  if (line.starts_with("ERROR: ") || line.starts_with("FATAL: ")) return true;
  if (line.find("Error: ") != std::string_view::npos || line.find("error:") != std::string_view::npos)
    return true;
  // openvpn's system-call failures end with "(errno=<number>)".
  size_t at = line.rfind("(errno=");
  if (at == std::string_view::npos || !line.ends_with(")")) return false;
  // The digits lie between the 7 characters of "(errno=" and the final ')': a line ending in
  // "(errno=13)" gives "13".
  std::string_view digits = line.substr(at + 7, line.size() - at - 8);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace openvpn::engine::daemon
