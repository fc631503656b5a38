/*
 * Turns tunnel records and counter maps into "key value" lines, and copies text into buffers the
 * caller supplies. Both keyValueLines overloads share one template, and copyToBuffer does the size
 * check and the copy.
 */
#include "text_results.h"

#include <cstring>

#include "status_text.h"

namespace quorvel {
namespace {

template <typename Value>
std::string lines(const std::map<std::string, Value>& entries) {
  std::string text;
  for (const auto& [key, value] : entries) {
    text += key;
    text.push_back(' ');
    // if constexpr appends string values directly and passes integers through to_string, so {"a",
    // 12} yields "a 12\n".
    if constexpr (std::is_same_v<Value, std::string>) {
      text += value;
    } else {
      text += std::to_string(value);
    }
    text.push_back('\n');
  }
  return text;
}

}  // namespace

std::map<std::string, std::string> TunnelInfoToMap(const TunnelInfo& info) {
  return {
      {"user", info.user},
      {"serverHost", info.serverHost},
      {"serverPort", info.serverPort},
      {"serverProto", info.serverProto},
      {"serverIP", info.serverIP},
      {"vpnIP4", info.vpnIP4},
      {"vpnIP6", info.vpnIP6},
      {"gateway4", info.gateway4},
      {"gateway6", info.gateway6},
      {"clientIP", info.clientIP},
      {"tunName", info.tunName},
      {"dns1", info.dns1},
      {"dns2", info.dns2},
  };
}

std::string keyValueLines(const std::map<std::string, std::string>& entries) { return lines(entries); }
std::string keyValueLines(const std::map<std::string, int64_t>& entries) { return lines(entries); }

int copyToBuffer(const std::string& text, char* buf, int32_t size) {
  // A null buffer holds nothing, whatever size it comes with.
  if (!buf || static_cast<int64_t>(size) < static_cast<int64_t>(text.size()) + 1) {
    return kBufferTooSmall;
  }
  // Raw bytes are copied, so embedded zeros are kept, though a C caller reads only up to the first
  // one.
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return kSuccess;
}

}  // namespace quorvel
