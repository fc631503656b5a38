#include "profile/inline_blocks.h"

#include <algorithm>
#include <array>
#include <optional>

#include "profile/profile_text.h"

namespace openvpn::engine {
namespace {

enum class Encoding { kBase64, kHex };

struct BlockRule {
  std::string_view tag;
  Encoding encoding;
  std::array<std::string_view, 4> labels;  // the armor labels it may hold; empty ones unused
};

constexpr std::string_view kStaticKey = "OpenVPN Static key V1";

constexpr std::array<BlockRule, 8> kBlocks = {{
    {"ca", Encoding::kBase64, {"CERTIFICATE"}},
    {"cert", Encoding::kBase64, {"CERTIFICATE"}},
    {"crl-verify", Encoding::kBase64, {"X509 CRL"}},
    {"extra-certs", Encoding::kBase64, {"CERTIFICATE"}},
    // openssl writes the curve's parameters before an EC key unless told not to.
    {"key", Encoding::kBase64, {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "EC PARAMETERS"}},
    {"tls-auth", Encoding::kHex, {kStaticKey}},
    {"tls-crypt", Encoding::kHex, {kStaticKey}},
    {"tls-crypt-v2", Encoding::kBase64, {"OpenVPN tls-crypt-v2 client key"}},
}};

const BlockRule* findBlockRule(std::string_view tag) {
  for (const BlockRule& rule : kBlocks) {
    if (rule.tag == tag) return &rule;
  }
  return nullptr;
}

// "-----BEGIN <label>-----" -> label.
std::optional<std::string_view> armorLabel(std::string_view line, std::string_view word) {
  constexpr std::string_view kDashes = "-----";
  if (!line.starts_with(kDashes) || !line.ends_with(kDashes)) return std::nullopt;
  line = line.substr(kDashes.size(), line.size() - 2 * kDashes.size());
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return std::nullopt;
  return line.substr(word.size() + 1);
}

bool isBase64Char(char c) { return isAsciiAlnum(c) || c == '+' || c == '/' || c == '='; }

// Whole base64: groups of four, padding only at the very end.
bool isWellFormedBase64(std::string_view data) {
  if (data.empty() || data.size() % 4 != 0) return false;
  size_t padding = data.size() - data.find_last_not_of('=') - 1;
  return padding <= 2 && data.find('=') == (padding == 0 ? std::string_view::npos : data.size() - padding);
}

bool fitsEncoding(std::string_view line, Encoding encoding) {
  return std::all_of(line.begin(), line.end(), [encoding](char c) {
    return encoding == Encoding::kHex ? isAsciiHexDigit(c) : isBase64Char(c);
  });
}

void appendObject(std::string& out, std::string_view label, std::string_view data, size_t width) {
  out += "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t at = 0; at < data.size(); at += width) {
    out.append(data.substr(at, width));
    out.push_back('\n');
  }
  out += "-----END " + std::string(label) + "-----\n";
}

}  // namespace

bool isInlineBlockTag(std::string_view tag) { return findBlockRule(tag) != nullptr; }

tl::expected<std::string, std::string> canonicalBlockBody(std::string_view tag, const InlineBlock& block) {
  const std::string what = "<" + std::string(tag) + "> block";
  const BlockRule* rule = findBlockRule(tag);
  if (!rule) return tl::unexpected(lineError(block.line, what + " is not allowed"));
  const size_t width = rule->encoding == Encoding::kHex ? 32 : 64;
  const char* encodingName = rule->encoding == Encoding::kHex ? "hex digits" : "base64";

  std::string out;
  std::optional<std::string_view> open;  // the label of the object being read
  int openLine = 0;
  std::string data;
  int lineNumber = block.line;
  std::string_view body = block.body;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = trimSpace(body.substr(0, end));
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    ++lineNumber;
    if (line.empty()) continue;

    if (!open) {
      // Static key files start with comment lines of their own.
      if (rule->encoding == Encoding::kHex && line.front() == '#') continue;
      auto label = armorLabel(line, "BEGIN");
      if (!label) {
        return tl::unexpected(lineError(lineNumber, what + ": text outside a \"-----BEGIN ...-----\" line"));
      }
      if (label->empty() ||
          std::find(rule->labels.begin(), rule->labels.end(), *label) == rule->labels.end()) {
        return tl::unexpected(lineError(lineNumber, what + " may not hold \"" + std::string(*label) + "\""));
      }
      open = label;
      openLine = lineNumber;
      data.clear();
      continue;
    }
    if (auto label = armorLabel(line, "END")) {
      if (*label != *open) {
        return tl::unexpected(lineError(lineNumber, what + ": \"END " + std::string(*label) +
                                                        "\" does not close \"BEGIN " + std::string(*open) +
                                                        "\""));
      }
      bool wellFormed =
          rule->encoding == Encoding::kHex ? data.size() % 2 == 0 && !data.empty() : isWellFormedBase64(data);
      if (!wellFormed) {
        return tl::unexpected(
            lineError(openLine, what + ": \"" + std::string(*open) + "\" is not whole " + encodingName));
      }
      appendObject(out, *open, data, width);
      open.reset();
      continue;
    }
    if (!fitsEncoding(line, rule->encoding)) {
      return tl::unexpected(
          lineError(lineNumber, what + ": line is neither " + encodingName + " nor an armor line"));
    }
    data.append(line);
  }
  if (open) {
    return tl::unexpected(lineError(openLine, what + ": \"" + std::string(*open) + "\" has no END line"));
  }
  if (out.empty()) return tl::unexpected(lineError(block.line, what + " holds nothing"));
  return out;
}

}  // namespace openvpn::engine
