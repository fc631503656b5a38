#include "directive_table.h"

#include <algorithm>
#include <array>

namespace openvpn::engine {
namespace {

constexpr bool kConnection = true;
constexpr bool kProfile = false;

// Sorted by name.
constexpr std::array<DirectiveRule, 86> kRules = {{
    {"allow-compression", 1, 1, kProfile},
    {"auth", 1, 1, kProfile},
    {"auth-nocache", 0, 0, kProfile},
    {"auth-retry", 1, 1, kProfile},
    {"block-ipv6", 0, 0, kProfile},
    {"cipher", 1, 1, kProfile},
    {"client", 0, 0, kProfile},
    {"comp-lzo", 0, 1, kProfile},
    {"compress", 0, 1, kProfile},
    {"connect-retry", 1, 2, kConnection},
    {"connect-retry-max", 1, 1, kConnection},
    {"connect-timeout", 1, 1, kConnection},
    {"data-ciphers", 1, 1, kProfile},
    {"data-ciphers-fallback", 1, 1, kProfile},
    {"dev", 1, 1, kProfile},
    {"dev-type", 1, 1, kProfile},
    {"dhcp-option", 1, 2, kProfile},
    {"explicit-exit-notify", 0, 1, kConnection},
    {"float", 0, 0, kConnection},
    {"fragment", 1, 2, kConnection},
    {"hand-window", 1, 1, kProfile},
    {"ifconfig-nowarn", 0, 0, kProfile},
    {"inactive", 1, 2, kProfile},
    {"keepalive", 2, 2, kProfile},
    {"key-direction", 1, 1, kConnection},
    {"link-mtu", 1, 1, kConnection},
    {"mssfix", 0, 2, kConnection},
    {"mtu-disc", 1, 1, kConnection},
    {"mute", 1, 1, kProfile},
    {"mute-replay-warnings", 0, 0, kProfile},
    {"ncp-ciphers", 1, 1, kProfile},
    {"nobind", 0, 0, kConnection},
    {"persist-key", 0, 0, kProfile},
    {"persist-local-ip", 0, 0, kProfile},
    {"persist-remote-ip", 0, 0, kProfile},
    {"persist-tun", 0, 0, kProfile},
    {"ping", 1, 1, kProfile},
    {"ping-exit", 1, 1, kProfile},
    {"ping-restart", 1, 1, kProfile},
    {"ping-timer-rem", 0, 0, kProfile},
    {"port", 1, 1, kConnection},
    {"proto", 1, 1, kConnection},
    {"pull", 0, 0, kProfile},
    {"pull-filter", 2, 2, kProfile},
    {"rcvbuf", 1, 1, kProfile},
    {"redirect-gateway", 0, 8, kProfile},
    {"redirect-private", 0, 8, kProfile},
    {"remote", 1, 3, kConnection},
    {"remote-cert-eku", 1, 1, kProfile},
    {"remote-cert-ku", 1, 8, kProfile},
    {"remote-cert-tls", 1, 1, kProfile},
    {"remote-random", 0, 0, kProfile},
    {"remote-random-hostname", 0, 0, kProfile},
    {"reneg-bytes", 1, 1, kProfile},
    {"reneg-pkts", 1, 1, kProfile},
    {"reneg-sec", 1, 2, kProfile},
    {"replay-window", 1, 2, kProfile},
    {"resolv-retry", 1, 1, kProfile},
    {"route", 1, 4, kProfile},
    {"route-delay", 0, 2, kProfile},
    {"route-gateway", 1, 1, kProfile},
    {"route-ipv6", 1, 3, kProfile},
    {"route-ipv6-gateway", 1, 1, kProfile},
    {"route-metric", 1, 1, kProfile},
    {"route-noexec", 0, 0, kProfile},
    {"route-nopull", 0, 0, kProfile},
    {"rport", 1, 1, kConnection},
    {"server-poll-timeout", 1, 1, kConnection},
    {"session-timeout", 1, 1, kProfile},
    {"sndbuf", 1, 1, kProfile},
    {"tcp-nodelay", 0, 0, kProfile},
    {"tls-cert-profile", 1, 1, kProfile},
    {"tls-cipher", 1, 1, kProfile},
    {"tls-ciphersuites", 1, 1, kProfile},
    {"tls-client", 0, 0, kProfile},
    {"tls-exit", 0, 0, kProfile},
    {"tls-groups", 1, 1, kProfile},
    {"tls-timeout", 1, 1, kProfile},
    {"tls-version-max", 1, 1, kProfile},
    {"tls-version-min", 1, 2, kProfile},
    {"topology", 1, 1, kProfile},
    {"tran-window", 1, 1, kProfile},
    {"tun-mtu", 1, 2, kConnection},
    {"tun-mtu-extra", 1, 1, kConnection},
    {"verb", 1, 1, kProfile},
    {"verify-x509-name", 1, 2, kProfile},
}};

constexpr bool sortedByName() {
  for (size_t i = 1; i < kRules.size(); ++i) {
    if (!(kRules[i - 1].name < kRules[i].name)) return false;
  }
  return true;
}
static_assert(sortedByName(), "the directive table must stay sorted by name");

}  // namespace

const DirectiveRule* findDirectiveRule(std::string_view name) {
  auto it = std::lower_bound(kRules.begin(), kRules.end(), name,
                             [](const DirectiveRule& rule, std::string_view n) { return rule.name < n; });
  return it != kRules.end() && it->name == name ? &*it : nullptr;
}

}  // namespace openvpn::engine
