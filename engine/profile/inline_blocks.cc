/*
 * Checks each inline block of a profile against a per-tag table and writes its body anew. PEM and
 * static-key bodies are read line by line through BodyLines. The payload of each armored object is
 * gathered, checked to be whole, and written again by appendObject in fixed-width lines.
 * Fingerprint blocks keep one trimmed fingerprint per line. A line that is not armor, not payload,
 * and not text the tag's Outside rule drops refuses the block, naming the profile line it came
 * from; refusals quote armor labels but never payload.
 */
#include "profile/inline_blocks.h"

#include <algorithm>
#include <array>
#include <optional>

#include "profile/profile_text.h"

namespace openvpn::engine {
namespace {

enum class Encoding {
  kBase64,       // PEM objects
  kHex,          // a static key's armor around hex digits
  kFingerprints  // one SHA-256 fingerprint a line, no armor
};

// What a block may hold outside its armor lines, beside blank lines.
enum class Outside {
  kNothing,
  kComments,  // lines that start with '#', as static key files do
  kText,      // any text, as OpenSSL skips it: openssl's dumps, export attributes, notes
};

struct BlockRule {
  std::string_view tag;
  Encoding encoding;
  Outside outside;
  // Unused slots are empty views, so an empty label read from a BEGIN line would match one;
  // canonicalBlockBody refuses empty labels for that reason.
  std::array<std::string_view, 4> labels;  // the armor labels it may hold; empty ones unused
};

constexpr std::string_view kStaticKey = "OpenVPN Static key V1";

// A tag absent here is refused by canonicalBlockBody and reported false by isInlineBlockTag.
constexpr std::array<BlockRule, 9> kBlocks = {{
    {"ca", Encoding::kBase64, Outside::kText, {"CERTIFICATE"}},
    {"cert", Encoding::kBase64, Outside::kText, {"CERTIFICATE"}},
    {"crl-verify", Encoding::kBase64, Outside::kText, {"X509 CRL"}},
    {"extra-certs", Encoding::kBase64, Outside::kText, {"CERTIFICATE"}},
    // openssl writes the curve's parameters before an EC key unless told not to.
    {"key",
     Encoding::kBase64,
     Outside::kText,
     {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "EC PARAMETERS"}},
    {"peer-fingerprint", Encoding::kFingerprints, Outside::kNothing, {}},
    {"tls-auth", Encoding::kHex, Outside::kComments, {kStaticKey}},
    {"tls-crypt", Encoding::kHex, Outside::kComments, {kStaticKey}},
    {"tls-crypt-v2", Encoding::kBase64, Outside::kNothing, {"OpenVPN tls-crypt-v2 client key"}},
}};

const BlockRule* findBlockRule(std::string_view tag) {
  for (const BlockRule& rule : kBlocks) {
    if (rule.tag == tag) return &rule;
  }
  return nullptr;
}

// "-----BEGIN <label>-----" -> label.
std::optional<std::string_view> armorLabel(std::string_view line, std::string_view word) {
  // Example: "-----BEGIN X509 CRL-----" with word "BEGIN" loses five dashes at each end, leaving
  // "BEGIN X509 CRL", and yields "X509 CRL". "-----BEGIN -----" yields an empty label, and
  // "-----BEGINX-----" yields none because no space follows the word.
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
  // Counts the trailing '=' characters: "QQ==" gives 2, and '=' must first appear at size minus
  // padding, so "Q=Q=" (first '=' at 1, not 3) is refused. An all-'=' string wraps to padding
  // equal to its size, which always exceeds 2.
  size_t padding = data.size() - data.find_last_not_of('=') - 1;
  return padding <= 2 && data.find('=') == (padding == 0 ? std::string_view::npos : data.size() - padding);
}

bool fitsEncoding(std::string_view line, Encoding encoding) {
  return std::all_of(line.begin(), line.end(), [encoding](char c) {
    // Only reached for kHex and kBase64, since fingerprint blocks are handled before any call.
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

// The lines of a block's body, each trimmed, with its profile line.
class BodyLines {
 public:
  // The count starts at the open tag's line and next() increments it before each line, so the
  // first body line is block.line + 1. parseProfile ends every body line with '\n', so the last
  // one empties rest_ and no blank line follows.
  explicit BodyLines(const InlineBlock& block) : rest_(block.body), lineNumber_(block.line) {}

  bool next() {
    if (rest_.empty()) return false;
    size_t end = rest_.find('\n');
    line_ = trimSpace(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    ++lineNumber_;
    return true;
  }
  std::string_view line() const { return line_; }
  int number() const { return lineNumber_; }

 private:
  std::string_view rest_;
  std::string_view line_;
  int lineNumber_;
};

// One fingerprint a line; blank lines and lines that start with '#' or ';'
// are left out, as the daemon leaves them out.
tl::expected<std::string, std::string> canonicalFingerprints(const std::string& what,
                                                             const InlineBlock& block) {
  std::string out;
  for (BodyLines lines(block); lines.next();) {
    std::string_view line = lines.line();
    // Unlike PEM blocks, comments here may also start with ';', and they are dropped rather than
    // refused.
    if (line.empty() || isCommentStart(line.front())) continue;
    if (!isHexFingerprint(line, kSha256Bytes)) {
      return tl::unexpected(lineError(
          lines.number(), what + ": line is not a SHA-256 fingerprint (32 hex pairs separated by colons)"));
    }
    out.append(line);
    out.push_back('\n');
  }
  if (out.empty()) return tl::unexpected(lineError(block.line, what + " holds nothing"));
  return out;
}

}  // namespace

bool isInlineBlockTag(std::string_view tag) { return findBlockRule(tag) != nullptr; }

tl::expected<std::string, std::string> canonicalBlockBody(const InlineBlock& block) {
  const std::string what = "<" + block.tag + "> block";
  const BlockRule* rule = findBlockRule(block.tag);
  if (!rule) return tl::unexpected(lineError(block.line, what + " is not allowed"));
  if (rule->encoding == Encoding::kFingerprints) return canonicalFingerprints(what, block);
  // PEM payload is written 64 characters a line; a static key's hex is written 32 digits a line.
  const size_t width = rule->encoding == Encoding::kHex ? 32 : 64;
  const char* encodingName = rule->encoding == Encoding::kHex ? "hex digits" : "base64";

  std::string out;
  std::optional<std::string_view> open;  // the label of the object being read
  int openLine = 0;
  // Payload lines are concatenated, so the profile's own wrapping is discarded: three lines of 76
  // base64 characters come out as lines of 64, 64, 64 and 36.
  std::string data;
  for (BodyLines lines(block); lines.next();) {
    std::string_view line = lines.line();
    if (line.empty()) continue;

    if (!open) {
      if (auto label = armorLabel(line, "BEGIN")) {
        // The empty check keeps "-----BEGIN -----" from matching an unused empty slot in labels.
        if (label->empty() ||
            std::find(rule->labels.begin(), rule->labels.end(), *label) == rule->labels.end()) {
          return tl::unexpected(
              lineError(lines.number(), what + " may not hold \"" + std::string(*label) + "\""));
        }
        open = label;
        openLine = lines.number();
        data.clear();
        continue;
      }
      if (auto label = armorLabel(line, "END")) {
        return tl::unexpected(
            lineError(lines.number(), what + ": \"END " + std::string(*label) + "\" without a BEGIN line"));
      }
      // kText drops any line, kComments drops only lines starting with '#', and kNothing drops
      // none, so for tls-crypt-v2 or peer-fingerprint any stray text refuses the block.
      const bool dropped =
          rule->outside == Outside::kText || (rule->outside == Outside::kComments && line.front() == '#');
      if (!dropped) {
        return tl::unexpected(
            lineError(lines.number(), what + ": text outside a \"-----BEGIN ...-----\" line"));
      }
      continue;
    }
    if (auto label = armorLabel(line, "END")) {
      if (*label != *open) {
        return tl::unexpected(lineError(lines.number(), what + ": \"END " + std::string(*label) +
                                                            "\" does not close \"BEGIN " +
                                                            std::string(*open) + "\""));
      }
      // Hex only needs an even, non-zero digit count; for example, 3 digits are refused.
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
    // A second BEGIN line inside an open object lands here and is refused, because '-' fits
    // neither alphabet.
    if (!fitsEncoding(line, rule->encoding)) {
      return tl::unexpected(
          lineError(lines.number(), what + ": line is neither " + encodingName + " nor an armor line"));
    }
    data.append(line);
  }
  if (open) {
    return tl::unexpected(lineError(openLine, what + ": \"" + std::string(*open) + "\" has no END line"));
  }
  // A block holding only blank or dropped lines produces no object and is refused.
  if (out.empty()) return tl::unexpected(lineError(block.line, what + " holds nothing"));
  return out;
}

}  // namespace openvpn::engine
