// What the monitor reads out of the daemon's log texts: the link's protocol,
// the options the server pushed, and the profile's name for the server the
// daemon reports only by address. Pure text functions; the monitor keeps the
// state machine.
#ifndef OPENVPN_ENGINE_DAEMON_LOG_TEXT_H_
#define OPENVPN_ENGINE_DAEMON_LOG_TEXT_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "openvpn/client_api.h"

namespace openvpn::engine::daemon {

// "UDPv4 link remote: [AF_INET]10.0.0.1:1194" -> "UDPv4"; the client side
// of TCP is "TCPv4_CLIENT" in the daemon's words, which gives "TCPv4".
// Empty when `text` is no such line.
std::string linkProtocol(std::string_view text);

// Adds the options of a line that carries "PUSH_REPLY,opt args,opt,...'"
// to `pushed`, as first word -> the rest (empty when there is none); a
// later option of the same name replaces an earlier one. Other lines add
// nothing.
void collectPushedOptions(std::string_view text, std::map<std::string, std::string>& pushed);

// The word at `index` (from 0) of blank-separated `s`; empty past the end.
std::string word(const std::string& s, size_t index);

// The profile's name for the server at `ip`:`port`. The daemon reports only
// the address, so the entry is the only one, or the one written as that
// address, or the only host that can be meant on that port; else the address.
std::string serverHost(const std::vector<ClientAPI::RemoteEntry>& servers, const std::string& ip,
                       const std::string& port);

// A line of the daemon's output that reports an error: "ERROR: ...",
// "FATAL: ...", "... Error: ..." / "... error: ..." ("TLS Error: ...",
// "Options error: ...", "OpenSSL: error:..."), or a failed system call
// ("... (errno=13)").
bool isErrorLine(std::string_view line);

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_LOG_TEXT_H_
