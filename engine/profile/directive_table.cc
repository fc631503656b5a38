/*
 * Holds two constant lookup tables, each sorted by name. The first gives, for each directive the
 * engine takes, two argument counts, a connection-or-profile mark, a repeat rule and rules for its
 * leading arguments. An argument rule is either a list of allowed words or a number with a base
 * and a range. The second lists directives that are set aside, each with an action of ignore or
 * refuse and a reason. Compile-time checks keep both tables strictly sorted, and the two exported
 * lookups binary-search them.
 */
#include "profile/directive_table.h"

#include <algorithm>

namespace openvpn::engine {
namespace {

// Fourth field of a table entry. remote, port, rport and proto, the lines Profile::servers reads
// inside <connection> blocks, are all marked kConnection.
constexpr bool kConnection = true;
constexpr bool kProfile = false;
// Fifth field of a table entry. kLastWins fits Profile::find, which returns the last line of a
// name, while kEveryLine entries such as route or peer-fingerprint let each line count.
constexpr Repeat kLast = Repeat::kLastWins;
constexpr Repeat kEvery = Repeat::kEveryLine;

using Number = ArgumentRule::Number;

// INT32_MAX, the upper bound of kWhole and kPositive and of most numeric arguments below.
constexpr int64_t kIntMax = 2147483647;  // the daemon reads most numbers as an int

// Builds a rule from a word list alone, leaving the number fields at ArgumentRule's defaults;
// being a template, it takes each list at its exact length.
template <size_t N>
constexpr ArgumentRule oneOf(const std::array<std::string_view, N>& words) {
  return {words};
}
// A decimal rule with no word list, e.g. number(1, 65535) for kPort or number(0, 11) for verb.
constexpr ArgumentRule number(int64_t min, int64_t max) { return {{}, Number::kDecimal, min, max}; }

// For a client: a server's proto ("tcp-server") stops the daemon on an
// internal check as soon as it sets out to connect.
constexpr std::array<std::string_view, 9> kClientProtocols = {
    "udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};
constexpr std::array<std::string_view, 2> kDeviceTypes = {"tun", "tap"};
constexpr std::array<std::string_view, 3> kTopologies = {"net30", "p2p", "subnet"};
// A client checks the server's certificate.
constexpr std::array<std::string_view, 1> kServerCertificate = {"server"};
constexpr std::array<std::string_view, 2> kKeyDirections = {"0", "1"};
constexpr std::array<std::string_view, 6> kCompressions = {"lzo",  "lz4",     "lz4-v2",
                                                           "stub", "stub-v2", "migrate"};
constexpr std::array<std::string_view, 3> kLzoModes = {"yes", "no", "adaptive"};
constexpr std::array<std::string_view, 3> kCompressionPolicies = {"yes", "no", "asym"};
constexpr std::array<std::string_view, 3> kAuthRetries = {"none", "nointeract", "interact"};
constexpr std::array<std::string_view, 3> kMtuDiscovery = {"no", "maybe", "yes"};
constexpr std::array<std::string_view, 4> kCertProfiles = {"insecure", "legacy", "preferred", "suiteb"};
// Used by tls-version-max, and as the first argument of tls-version-min, whose optional second
// argument may only be kOrHighest's word.
constexpr std::array<std::string_view, 4> kTlsVersions = {"1.0", "1.1", "1.2", "1.3"};
constexpr std::array<std::string_view, 1> kOrHighest = {"or-highest"};
constexpr std::array<std::string_view, 3> kX509NameTypes = {"subject", "name", "name-prefix"};
constexpr std::array<std::string_view, 3> kFilterActions = {"accept", "ignore", "reject"};
constexpr std::array<std::string_view, 8> kRedirectFlags = {
    "local", "autolocal", "def1", "bypass-dhcp", "bypass-dns", "block-local", "ipv6", "!ipv4"};
// The optional second argument of fragment, after a size from number(68, 65535).
constexpr std::array<std::string_view, 1> kFragmentFlags = {"mtu"};
// mssfix takes up to two arguments: a size from number(0, 65535), then one of these words.
constexpr std::array<std::string_view, 2> kMssfixFlags = {"mtu", "fixed"};
// resolv-retry's rule holds both this word and a decimal range of 0 to kIntMax.
constexpr std::array<std::string_view, 1> kInfinite = {"infinite"};
// The optional second argument of verify-hash, after a free first argument.
constexpr std::array<std::string_view, 2> kHashAlgorithms = {"SHA1", "SHA256"};

// An empty rule. It fills the first position of remote, verify-hash and verify-x509-name, whose
// first argument is free text, so that later positions can carry rules.
constexpr ArgumentRule kAny{};
// Zero or more up to kIntMax. keepalive takes two kPositive values, since each of its arguments
// must be at least 1.
constexpr ArgumentRule kWhole = number(0, kIntMax);
constexpr ArgumentRule kPositive = number(1, kIntMax);
// lport uses its own number(0, 65535), so 0 is accepted there but not for port, rport or a
// remote's port.
constexpr ArgumentRule kPort = number(1, 65535);
// No IP packet is larger; the daemon refuses a tun MTU below 100 once it
// sets the device up, and cannot allocate its buffers for a huge one.
constexpr ArgumentRule kMtu = number(100, 65535);
constexpr ArgumentRule kRedirectFlag = oneOf(kRedirectFlags);
// A hexadecimal rule from 0 to 0xffff, applied to the leading arguments of remote-cert-ku.
constexpr ArgumentRule kKeyUsage{{}, Number::kHex, 0, 0xffff};

// Sorted by name.
constexpr std::array<DirectiveRule, 95> kRules = {{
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
    {"disable-dco", 0, 0, kProfile, kLast},
    {"disable-occ", 0, 0, kProfile, kLast},
    {"ecdh-curve", 1, 1, kProfile, kLast},
    {"explicit-exit-notify", 0, 1, kConnection, kLast, {kWhole}},
    {"fast-io", 0, 0, kProfile, kLast},
    {"float", 0, 0, kConnection, kLast},
    {"fragment", 1, 2, kConnection, kEvery, {number(68, 65535), oneOf(kFragmentFlags)}},
    {"hand-window", 1, 1, kProfile, kLast, {kWhole}},
    {"ifconfig-nowarn", 0, 0, kProfile, kLast},
    {"inactive", 1, 2, kProfile, kEvery, {kWhole, number(0, INT64_MAX)}},
    {"keepalive", 2, 2, kProfile, kLast, {kPositive, kPositive}},
    {"key-direction", 1, 1, kConnection, kLast, {oneOf(kKeyDirections)}},
    {"link-mtu", 1, 1, kConnection, kLast, {kMtu}},
    {"lport", 1, 1, kConnection, kLast, {number(0, 65535)}},
    {"mssfix", 0, 2, kConnection, kEvery, {number(0, 65535), oneOf(kMssfixFlags)}},
    {"mtu-disc", 1, 1, kConnection, kLast, {oneOf(kMtuDiscovery)}},
    {"mute", 1, 1, kProfile, kLast, {kWhole}},
    {"mute-replay-warnings", 0, 0, kProfile, kLast},
    {"ncp-ciphers", 1, 1, kProfile, kLast},
    {"nobind", 0, 0, kConnection, kLast},
    {"ns-cert-type", 1, 1, kProfile, kLast, {oneOf(kServerCertificate)}},
    {"passtos", 0, 0, kProfile, kLast},
    // The server's certificate, pinned; the daemon adds up the lines.
    {"peer-fingerprint", 1, 1, kProfile, kEvery},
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
    {"txqueuelen", 1, 1, kProfile, kLast, {kWhole}},
    {"verb", 1, 1, kProfile, kLast, {number(0, 11)}},
    // A CA's certificate, pinned; the daemon adds up the lines.
    {"verify-hash", 1, 2, kProfile, kEvery, {kAny, oneOf(kHashAlgorithms)}},
    {"verify-x509-name", 1, 2, kProfile, kLast, {kAny, oneOf(kX509NameTypes)}},
}};

// Each set-aside entry names one of these actions and a reason text. http-proxy-retry and
// socks-proxy-retry are only ignored, as having no effect, while the proxy directives they belong
// with are refused.
constexpr SetAsideRule::Action kIgnore = SetAsideRule::Action::kIgnore;
constexpr SetAsideRule::Action kRefuse = SetAsideRule::Action::kRefuse;

// The engine's own: the daemon is started, watched and read by the engine,
// under the account it chooses (daemon_config.h).
constexpr std::string_view kAccount = "the engine runs the daemon under an account of its own";
// Shared reasons, used by every entry whose directive concerns the daemon's process, output or
// management interface.
constexpr std::string_view kProcess = "the engine runs the daemon's process itself";
constexpr std::string_view kOutput = "the engine keeps the daemon's output itself";
// The daemon runs no script: the engine never gives it one.
constexpr std::string_view kScripts = "scripts never run here";
// Used by setenv and setenv-safe.
constexpr std::string_view kScriptVariable = "it sets a variable for scripts, which never run here";
constexpr std::string_view kWindows = "it applies to Windows only";
constexpr std::string_view kNoEffect = "it has no effect in this daemon";
// Used by dh and push.
constexpr std::string_view kServer = "it is a server's option";
constexpr std::string_view kManagement = "the engine runs the daemon's management interface itself";
// Skipping any of these could let in a peer the profile's author meant to refuse.
constexpr std::string_view kCheckProgram =
    "it checks the peer with a program, and skipping it could let in a peer the profile refuses";
// Every proxy directive that carries a reason is refused with this one.
constexpr std::string_view kProxy = "it connects through a proxy, not to the profile's servers alone";
// capath, config, pkcs12 and secret use this reason, and they are the only entries with a fourth
// field, all set to true.
constexpr std::string_view kHostFile = "it reads a file on this machine";

// Sorted by name.
constexpr std::array<SetAsideRule, 79> kSetAside = {{
    {"askpass", kRefuse, "it asks for the private key's password, which this library does not supply"},
    {"auth-user-pass", kRefuse, "it asks for a user name and password, which this library does not supply"},
    {"auth-user-pass-verify", kRefuse, kCheckProgram},
    {"block-outside-dns", kIgnore, kWindows},
    {"capath", kRefuse, kHostFile, true},
    {"cd", kIgnore, kProcess},
    {"chroot", kIgnore, kProcess},
    {"comp-noadapt", kIgnore, kNoEffect},
    {"config", kRefuse, kHostFile, true},
    {"daemon", kIgnore, kProcess},
    // The engine chooses and opens the device.
    {"dev-node", kIgnore, "the engine opens the tun device itself"},
    {"dh", kIgnore, kServer},
    {"dhcp-release", kIgnore, kWindows},
    {"dhcp-renew", kIgnore, kWindows},
    {"dns", kIgnore, "on Linux the daemon hands it only to scripts, which never run here"},
    {"down", kIgnore, kScripts},
    {"down-pre", kIgnore, kScripts},
    {"errors-to-stderr", kIgnore, kOutput},
    {"group", kIgnore, kAccount},
    {"http-proxy", kRefuse, kProxy},
    {"http-proxy-option", kRefuse, kProxy},
    {"http-proxy-override", kRefuse, kProxy},
    {"http-proxy-retry", kIgnore, kNoEffect},
    {"http-proxy-timeout", kRefuse, kProxy},
    {"http-proxy-user-pass", kRefuse, kProxy},
    {"ip-win32", kIgnore, kWindows},
    {"ipchange", kIgnore, kScripts},
    {"keying-material-exporter", kIgnore,
     "it hands keying material to scripts and plugins, which never run here"},
    {"log", kIgnore, kOutput},
    {"log-append", kIgnore, kOutput},
    {"machine-readable-output", kIgnore, kOutput},
    {"management", kIgnore, kManagement},
    {"management-client", kIgnore, kManagement},
    {"management-client-auth", kIgnore, kManagement},
    {"management-client-group", kIgnore, kManagement},
    {"management-client-user", kIgnore, kManagement},
    {"management-external-cert", kIgnore, kManagement},
    {"management-external-key", kIgnore, kManagement},
    {"management-forget-disconnect", kIgnore, kManagement},
    {"management-hold", kIgnore, kManagement},
    {"management-log-cache", kIgnore, kManagement},
    {"management-query-passwords", kIgnore, kManagement},
    {"management-query-proxy", kIgnore, kManagement},
    {"management-query-remote", kIgnore, kManagement},
    {"management-signal", kIgnore, kManagement},
    {"management-up-down", kIgnore, kManagement},
    {"mlock", kIgnore, kProcess},
    {"nice", kIgnore, kProcess},
    {"pkcs12", kRefuse, kHostFile, true},
    {"plugin", kRefuse,
     "it loads code into the daemon, and skipping it could let in a peer the profile refuses"},
    {"push", kIgnore, kServer},
    // More about this machine than the tunnel needs.
    {"push-peer-info", kIgnore, "it would tell the server more about this machine"},
    {"register-dns", kIgnore, kWindows},
    // The daemon gives up root only once the routes are in: after the delay.
    {"route-delay", kIgnore,
     "it would keep the daemon root until the delay ends; routes go in as soon as the "
     "tunnel is up"},
    {"route-method", kIgnore, kWindows},
    {"route-pre-down", kIgnore, kScripts},
    {"route-up", kIgnore, kScripts},
    {"script-security", kIgnore, kScripts},
    {"secret", kRefuse, kHostFile, true},
    {"setenv", kIgnore, kScriptVariable},
    {"setenv-safe", kIgnore, kScriptVariable},
    {"socks-proxy", kRefuse, kProxy},
    {"socks-proxy-retry", kIgnore, kNoEffect},
    {"static-challenge", kRefuse, "it asks a person for a response at a prompt"},
    {"status", kIgnore, kOutput},
    {"status-version", kIgnore, kOutput},
    {"suppress-timestamps", kIgnore, kOutput},
    {"syslog", kIgnore, kOutput},
    {"tap-sleep", kIgnore, kWindows},
    {"tls-export-cert", kIgnore, "it writes certificates for scripts, which never run here"},
    {"tls-verify", kRefuse, kCheckProgram},
    {"tmp-dir", kIgnore, kScripts},
    {"tun-ipv6", kIgnore, kNoEffect},
    {"up", kIgnore, kScripts},
    {"up-restart", kIgnore, kScripts},
    {"user", kIgnore, kAccount},
    {"win-sys", kIgnore, kWindows},
    {"windows-driver", kIgnore, kWindows},
    {"writepid", kIgnore, kProcess},
}};

// Neighbours must compare strictly less, so a duplicate name fails as well as a misplaced one.
// Because the static_asserts below evaluate this at compile time, a bad insertion stops the build.
template <typename Rule, size_t N>
constexpr bool sortedByName(const std::array<Rule, N>& rules) {
  for (size_t i = 1; i < rules.size(); ++i) {
    if (!(rules[i - 1].name < rules[i].name)) return false;
  }
  return true;
}
static_assert(sortedByName(kRules), "the directive table must stay sorted by name");
static_assert(sortedByName(kSetAside), "the set-aside table must stay sorted by name");

template <typename Rule, size_t N>
const Rule* findByName(const std::array<Rule, N>& rules, std::string_view name) {
  // The comparator is the same < that sortedByName checks, which the binary search relies on.
  auto it = std::lower_bound(rules.begin(), rules.end(), name,
                             [](const Rule& rule, std::string_view n) { return rule.name < n; });
  // lower_bound gives the insertion point even for an absent name, so the equality test is needed;
  // e.g. "comp" lands on "comp-lzo" and returns null. A found pointer refers to a namespace-scope
  // array and stays valid for the program's life.
  return it != rules.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

// Null for any name not in the directive table, including names that only the set-aside table
// lists.
const DirectiveRule* findDirectiveRule(std::string_view name) { return findByName(kRules, name); }

// Null for any name not in the set-aside table.
const SetAsideRule* findSetAsideRule(std::string_view name) { return findByName(kSetAside, name); }

}  // namespace openvpn::engine
