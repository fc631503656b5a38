/*
 * Holds the fixed, name-sorted table of directives a profile may carry. Each entry gives its
 * argument count range, whether a <connection> block may hold it, how repeats count, and rules for
 * its first three arguments. Argument rules are built from word lists or numeric ranges by oneOf
 * and number. A compile-time check keeps the table sorted so findDirectiveRule can binary-search
 * it.
 */
#include "directive_table.h"

#include <algorithm>

namespace openvpn::engine {
namespace {

// Short aliases keep each table row on one line: kConnection and kProfile fill perConnection, and
// kLast and kEvery fill repeat.
constexpr bool kConnection = true;
constexpr bool kProfile = false;
constexpr Repeat kLast = Repeat::kLastWins;
constexpr Repeat kEvery = Repeat::kEveryLine;

using Number = ArgumentRule::Number;

constexpr int64_t kIntMax = 2147483647;  // the daemon reads most numbers as an int

// The rule's span points at `words` itself, so only arrays with static storage, like the word
// lists here, may be passed.
template <size_t N>
constexpr ArgumentRule oneOf(const std::array<std::string_view, N>& words) {
  return {words};
}
// A number rule has no words; for example, number(1, 65535) takes a decimal from 1 to 65535.
constexpr ArgumentRule number(int64_t min, int64_t max) { return {{}, Number::kDecimal, min, max}; }

// For a client: a server's proto ("tcp-server") stops the daemon on an
// internal check as soon as it sets out to connect.
constexpr std::array<std::string_view, 9> kClientProtocols = {
    "udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};
constexpr std::array<std::string_view, 2> kDeviceTypes = {"tun", "tap"};
constexpr std::array<std::string_view, 3> kTopologies = {"net30", "p2p", "subnet"};
// A client checks the server's certificate.
constexpr std::array<std::string_view, 1> kServerCertificate = {"server"};
// key-direction takes these as words, not through a number rule.
constexpr std::array<std::string_view, 2> kKeyDirections = {"0", "1"};
constexpr std::array<std::string_view, 6> kCompressions = {"lzo",  "lz4",     "lz4-v2",
                                                           "stub", "stub-v2", "migrate"};
// comp-lzo takes one of kLzoModes and allow-compression one of kCompressionPolicies; every line of
// either counts.
constexpr std::array<std::string_view, 3> kLzoModes = {"yes", "no", "adaptive"};
constexpr std::array<std::string_view, 3> kCompressionPolicies = {"yes", "no", "asym"};
constexpr std::array<std::string_view, 3> kAuthRetries = {"none", "nointeract", "interact"};
constexpr std::array<std::string_view, 3> kMtuDiscovery = {"no", "maybe", "yes"};
constexpr std::array<std::string_view, 4> kCertProfiles = {"insecure", "legacy", "preferred", "suiteb"};
constexpr std::array<std::string_view, 4> kTlsVersions = {"1.0", "1.1", "1.2", "1.3"};
// The optional second argument of tls-version-min, as in "1.2 or-highest".
constexpr std::array<std::string_view, 1> kOrHighest = {"or-highest"};
constexpr std::array<std::string_view, 3> kX509NameTypes = {"subject", "name", "name-prefix"};
// The first argument of pull-filter; its second has the default rule and takes any text.
constexpr std::array<std::string_view, 3> kFilterActions = {"accept", "ignore", "reject"};
constexpr std::array<std::string_view, 8> kRedirectFlags = {
    "local", "autolocal", "def1", "bypass-dhcp", "bypass-dns", "block-local", "ipv6", "!ipv4"};
// fragment's optional flag follows a size from 68 to 65535; mssfix's flags follow a size from 0.
constexpr std::array<std::string_view, 1> kFragmentFlags = {"mtu"};
constexpr std::array<std::string_view, 2> kMssfixFlags = {"mtu", "fixed"};
// resolv-retry's rule has both words and a decimal range, so it takes "infinite" or a whole number
// up to kIntMax.
constexpr std::array<std::string_view, 1> kInfinite = {"infinite"};

// No words and no number means any text; it is used for remote's host and verify-x509-name's name.
constexpr ArgumentRule kAny{};
// Used for most counts and seconds; only inactive lets its second argument go to INT64_MAX.
constexpr ArgumentRule kWhole = number(0, kIntMax);
// Used for both keepalive arguments and for connect-retry's second, so "connect-retry 0 0" is
// refused.
constexpr ArgumentRule kPositive = number(1, kIntMax);
// Used for port, rport and remote's second argument.
constexpr ArgumentRule kPort = number(1, 65535);
// No IP packet is larger; the daemon refuses a tun MTU below 100 once it
// sets the device up, and cannot allocate its buffers for a huge one.
constexpr ArgumentRule kMtu = number(100, 65535);
// redirect-gateway and redirect-private allow up to 8 arguments but list three rules. Arguments
// past the third follow the last rule, so every one must be a flag, as in "def1 bypass-dhcp ipv6".
constexpr ArgumentRule kRedirectFlag = oneOf(kRedirectFlags);
// Read as hexadecimal up to 0xffff; remote-cert-ku takes one to eight such values, and the later
// ones follow this same rule.
constexpr ArgumentRule kKeyUsage{{}, Number::kHex, 0, 0xffff};

// Sorted by name.
constexpr std::array<DirectiveRule, 86> kRules = {{
    {"allow-compression", 1, 1, kProfile, kEvery, {oneOf(kCompressionPolicies)}},
    {"auth", 1, 1, kProfile, kLast},
    {"auth-nocache", 0, 0, kProfile, kLast},
    {"auth-retry", 1, 1, kProfile, kLast, {oneOf(kAuthRetries)}},
    {"block-ipv6", 0, 0, kProfile, kLast},
    {"cipher", 1, 1, kProfile, kLast},
    {"client", 0, 0, kProfile, kLast},
    {"comp-lzo", 0, 1, kProfile, kEvery, {oneOf(kLzoModes)}},
    {"compress", 0, 1, kProfile, kEvery, {oneOf(kCompressions)}},
    // With a wait of 0 and a maximum of 0 the daemon retries a refused
    // connection at once and without end, writing megabytes of log a second.
    {"connect-retry", 1, 2, kConnection, kEvery, {kWhole, kPositive}},
    {"connect-retry-max", 1, 1, kConnection, kLast, {kWhole}},
    {"connect-timeout", 1, 1, kConnection, kLast, {kWhole}},
    {"data-ciphers", 1, 1, kProfile, kLast},
    {"data-ciphers-fallback", 1, 1, kProfile, kLast},
    {"dev", 1, 1, kProfile, kLast},
    {"dev-type", 1, 1, kProfile, kLast, {oneOf(kDeviceTypes)}},
    {"dhcp-option", 1, 2, kProfile, kEvery},
    {"explicit-exit-notify", 0, 1, kConnection, kLast, {kWhole}},
    {"float", 0, 0, kConnection, kLast},
    {"fragment", 1, 2, kConnection, kEvery, {number(68, 65535), oneOf(kFragmentFlags)}},
    {"hand-window", 1, 1, kProfile, kLast, {kWhole}},
    {"ifconfig-nowarn", 0, 0, kProfile, kLast},
    {"inactive", 1, 2, kProfile, kEvery, {kWhole, number(0, INT64_MAX)}},
    {"keepalive", 2, 2, kProfile, kLast, {kPositive, kPositive}},
    {"key-direction", 1, 1, kConnection, kLast, {oneOf(kKeyDirections)}},
    {"link-mtu", 1, 1, kConnection, kLast, {kMtu}},
    {"mssfix", 0, 2, kConnection, kEvery, {number(0, 65535), oneOf(kMssfixFlags)}},
    {"mtu-disc", 1, 1, kConnection, kLast, {oneOf(kMtuDiscovery)}},
    {"mute", 1, 1, kProfile, kLast, {kWhole}},
    {"mute-replay-warnings", 0, 0, kProfile, kLast},
    {"ncp-ciphers", 1, 1, kProfile, kLast},
    {"nobind", 0, 0, kConnection, kLast},
    {"persist-key", 0, 0, kProfile, kLast},
    {"persist-local-ip", 0, 0, kProfile, kLast},
    {"persist-remote-ip", 0, 0, kProfile, kLast},
    {"persist-tun", 0, 0, kProfile, kLast},
    {"ping", 1, 1, kProfile, kLast, {kWhole}},
    {"ping-exit", 1, 1, kProfile, kLast, {kWhole}},
    {"ping-restart", 1, 1, kProfile, kLast, {kWhole}},
    {"ping-timer-rem", 0, 0, kProfile, kLast},
    {"port", 1, 1, kConnection, kLast, {kPort}},
    {"proto", 1, 1, kConnection, kLast, {oneOf(kClientProtocols)}},
    {"pull", 0, 0, kProfile, kLast},
    {"pull-filter", 2, 2, kProfile, kEvery, {oneOf(kFilterActions)}},
    {"rcvbuf", 1, 1, kProfile, kLast, {kWhole}},
    {"redirect-gateway", 0, 8, kProfile, kEvery, {kRedirectFlag, kRedirectFlag, kRedirectFlag}},
    {"redirect-private", 0, 8, kProfile, kEvery, {kRedirectFlag, kRedirectFlag, kRedirectFlag}},
    // Top-level lines add servers; a <connection> block holds exactly one.
    {"remote", 1, 3, kConnection, kEvery, {kAny, kPort, oneOf(kClientProtocols)}},
    {"remote-cert-eku", 1, 1, kProfile, kLast},
    {"remote-cert-ku", 1, 8, kProfile, kEvery, {kKeyUsage, kKeyUsage, kKeyUsage}},
    {"remote-cert-tls", 1, 1, kProfile, kLast, {oneOf(kServerCertificate)}},
    {"remote-random", 0, 0, kProfile, kLast},
    {"remote-random-hostname", 0, 0, kProfile, kLast},
    {"reneg-bytes", 1, 1, kProfile, kLast, {kWhole}},
    {"reneg-pkts", 1, 1, kProfile, kLast, {kWhole}},
    {"reneg-sec", 1, 2, kProfile, kEvery, {kWhole, kWhole}},
    {"replay-window", 1, 2, kProfile, kEvery, {number(0, 65536), number(0, 600)}},
    {"resolv-retry", 1, 1, kProfile, kLast, {{kInfinite, Number::kDecimal, 0, kIntMax}}},
    {"route", 1, 4, kProfile, kEvery},
    {"route-delay", 0, 2, kProfile, kEvery, {kWhole, kWhole}},
    {"route-gateway", 1, 1, kProfile, kEvery},
    {"route-ipv6", 1, 3, kProfile, kEvery},
    {"route-ipv6-gateway", 1, 1, kProfile, kLast},
    {"route-metric", 1, 1, kProfile, kLast, {kWhole}},
    {"route-noexec", 0, 0, kProfile, kLast},
    {"route-nopull", 0, 0, kProfile, kLast},
    {"rport", 1, 1, kConnection, kLast, {kPort}},
    {"server-poll-timeout", 1, 1, kConnection, kLast, {kWhole}},
    {"session-timeout", 1, 1, kProfile, kLast, {kWhole}},
    {"sndbuf", 1, 1, kProfile, kLast, {kWhole}},
    {"tcp-nodelay", 0, 0, kProfile, kLast},
    {"tls-cert-profile", 1, 1, kProfile, kLast, {oneOf(kCertProfiles)}},
    {"tls-cipher", 1, 1, kProfile, kLast},
    {"tls-ciphersuites", 1, 1, kProfile, kLast},
    {"tls-client", 0, 0, kProfile, kLast},
    {"tls-exit", 0, 0, kProfile, kLast},
    {"tls-groups", 1, 1, kProfile, kLast},
    {"tls-timeout", 1, 1, kProfile, kLast, {number(1, 65536)}},
    {"tls-version-max", 1, 1, kProfile, kLast, {oneOf(kTlsVersions)}},
    {"tls-version-min", 1, 2, kProfile, kLast, {oneOf(kTlsVersions), oneOf(kOrHighest)}},
    {"topology", 1, 1, kProfile, kLast, {oneOf(kTopologies)}},
    {"tran-window", 1, 1, kProfile, kLast, {kWhole}},
    {"tun-mtu", 1, 2, kConnection, kEvery, {kMtu, kMtu}},
    {"tun-mtu-extra", 1, 1, kConnection, kLast, {number(0, 65536)}},
    {"verb", 1, 1, kProfile, kLast, {number(0, 11)}},
    {"verify-x509-name", 1, 2, kProfile, kLast, {kAny, oneOf(kX509NameTypes)}},
}};

constexpr bool sortedByName() {
  for (size_t i = 1; i < kRules.size(); ++i) {
    // Strict order also rejects a repeated name; a prefix sorts first, so "remote" precedes
    // "remote-cert-eku".
    if (!(kRules[i - 1].name < kRules[i].name)) return false;
  }
  return true;
}
// Fails the build when a row is added out of order, which would make the binary search miss names.
static_assert(sortedByName(), "the directive table must stay sorted by name");

}  // namespace

const DirectiveRule* findDirectiveRule(std::string_view name) {
  // Binary search for the first rule not less than `name`: "portx" lands on "proto", since "port"
  // < "portx" < "proto".
  auto it = std::lower_bound(kRules.begin(), kRules.end(), name,
                             [](const DirectiveRule& rule, std::string_view n) { return rule.name < n; });
  // Only an exact, case-sensitive match counts, so "portx" and "PORT" both get null.
  return it != kRules.end() && it->name == name ? &*it : nullptr;
}

}  // namespace openvpn::engine
