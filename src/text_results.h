// The texts the plain functions hand out, and how they hand them out.
#ifndef QUORVEL_SRC_TEXT_RESULTS_H_
#define QUORVEL_SRC_TEXT_RESULTS_H_

#include <cstdint>
#include <map>
#include <string>

#include "quorvel/client.h"

namespace quorvel {

// The record's thirteen strings by key ("clientIP", "dns1", ...).
std::map<std::string, std::string> TunnelInfoToMap(const TunnelInfo& info);

// One line "key value\n" per entry, in the map's order.
std::string keyValueLines(const std::map<std::string, std::string>& entries);
std::string keyValueLines(const std::map<std::string, int64_t>& entries);

// Copies `text` and a terminating zero into `buf` and answers kSuccess when
// `size` holds both; else answers kBufferTooSmall and writes nothing.
int copyToBuffer(const std::string& text, char* buf, int32_t size);

}  // namespace quorvel

#endif  // QUORVEL_SRC_TEXT_RESULTS_H_
