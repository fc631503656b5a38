// The profile text the engine writes, as the real openvpn daemon reads it.
//
// For each hostile profile the engine either refuses it, or the daemon reads
// the text the engine writes for it as exactly what a plain profile of the
// approved directives says: the two "Current Parameter Settings" the daemon
// prints at verbosity 4 are the same. The daemon only parses: the profiles'
// PEM is no real certificate, so it ends at its TLS set-up, before it opens
// a socket or a device. Needs neither root nor a network.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/daemon_config.h"
#include "daemon/daemon_process.h"
#include "profile_policy.h"
#include "tunnel_profile.h"

namespace openvpn::engine::daemon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDaemon = "/usr/sbin/openvpn";

const std::string kCert = "-----BEGIN CERTIFICATE-----\nQ0VSVA==\n-----END CERTIFICATE-----";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----";
const std::string kCa = "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----";
// What every profile here needs besides its case: a device, a server and
// credentials.
const std::string kBlocks = "<cert>\n" + kCert + "\n</cert>\n<key>\n" + kKey + "\n</key>\n<ca>\n" + kCa + "\n</ca>\n";
const std::string kBase = "client\ndev tun\nremote 192.0.2.1 1194 udp\n" + kBlocks;

// A comment that fills the daemon's line buffer up to a NUL, so that the
// rest of the line is read as a line of its own.
std::string hiddenAfterNul(const std::string& line) { return "#" + std::string(1, '\0') + std::string(254, 'x') + line; }

// The daemon's "Current Parameter Settings" for `text`, without the line
// that names the profile's file; on any other outcome its whole output.
std::vector<std::string> daemonReading(const std::string& text) {
  auto process = DaemonProcess::start(
      {kDaemon, "--config", "/dev/fd/3", "--verb", "4", "--suppress-timestamps"}, text);
  if (!process) return {"cannot start the daemon: " + process.error()};
  std::string output;
  auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    pollfd fd{process->outputFd(), POLLIN, 0};
    if (std::chrono::steady_clock::now() > until || ::poll(&fd, 1, 100) < 0) break;
    char chunk[4096];
    ssize_t n = ::read(process->outputFd(), chunk, sizeof(chunk));
    if (n == 0) break;
    if (n > 0) output.append(chunk, static_cast<size_t>(n));
  }
  std::vector<std::string> lines;
  bool inDump = false;
  size_t start = 0;
  for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = output.substr(start, nl - start);
    if (line == "Current Parameter Settings:") {
      inDump = true;
    } else if (inDump && line.rfind("OpenVPN 2.", 0) == 0) {
      return lines;
    } else if (inDump && line.rfind("  config = ", 0) != 0) {
      lines.push_back(line);
    }
  }
  return {"no settings in the daemon's output:", output};
}

bool readingHas(const std::vector<std::string>& reading, const std::string& line) {
  return std::find(reading.begin(), reading.end(), line) != reading.end();
}

class ProfileReading : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kDaemon, X_OK) != 0) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "no daemon at " << kDaemon;
      GTEST_SKIP() << "no openvpn daemon at " << kDaemon;
    }
  }
};

// Profiles that put words where the daemon's reader and the engine's part
// ways; each ends in a refusal, and the daemon would have read the original
// text as something the engine never saw.
TEST_F(ProfileReading, ProfilesTheDaemonWouldReadOtherwiseAreRefused) {
  struct Case {
    std::string profile;
    std::string refusal;          // part of the engine's message
    std::string daemonWouldRead;  // a settings line the daemon reads from `profile` as given, if any
  };
  const std::string smuggled = "script-security 2\ntls-verify /bin/true\n";
  const std::vector<Case> cases = {
      // A line that starts with the close tag ends the block for the daemon.
      {"client\ndev tun\nremote 192.0.2.1\n<cert>\n" + kCert + "\n</cert>\n<key>\n" + kKey + "\n</key>\n<ca>\n" +
           kCa + "\n</ca>X\n" + smuggled + "<ca>\n" + kCa + "\n</ca>\n",
       "<ca> block: text outside", "  tls_verify = '/bin/true'"},
      // Inside a block the daemon reads lines in pieces of 255 bytes.
      {"client\ndev tun\nremote 192.0.2.1\n<cert>\n" + kCert + "\n</cert>\n<key>\n" + kKey + "\n</key>\n<ca>\n" +
           std::string(255, 'A') + "</ca>\n" + smuggled + "<ca>\n" + kCa + "\n</ca>\n",
       "<ca> block: text outside", "  tls_verify = '/bin/true'"},
      // At top level it measures a line up to its first NUL.
      {kBase + hiddenAfterNul("tls-verify /bin/true") + "\n", "control character 0x00",
       "  tls_verify = '/bin/true'"},
      // Options that make the daemon open a host path.
      {kBase + "auth-user-pass /etc/passwd\n", "directive \"auth-user-pass\" is not allowed",
       "  auth_user_pass_file = '/etc/passwd'"},
      {kBase + "askpass /etc/shadow\n", "directive \"askpass\" is not allowed", ""},
      {kBase + "extra-certs /etc/ssl/x.pem\n", "accepted only as an inline <extra-certs> block", ""},
      {"client\ndev tun\nremote 192.0.2.1\n" + std::string("<cert>\n") + kCert + "\n</cert>\n<key>\n" + kKey +
           "\n</key>\nca /etc/ssl/certs/ca-certificates.crt\n",
       "accepted only as an inline <ca> block", "  ca_file = '/etc/ssl/certs/ca-certificates.crt'"},
      {kBase + "tls-auth /etc/openvpn/ta.key 1\n", "accepted only as an inline <tls-auth> block", ""},
      {kBase + "crl-verify /etc/crl.pem\n", "accepted only as an inline <crl-verify> block", ""},
      // Programs, identity, and options the daemon applies when another is unknown.
      {kBase + "--up /bin/true\n", "directive \"up\" is not allowed", ""},
      {kBase + "user root\n", "directive \"user\" is not allowed", ""},
      {kBase + "setenv opt tls-verify /bin/true\n", "directive \"setenv\" is not allowed", ""},
      {kBase + "<connection>\nremote 192.0.2.2\nup /bin/true\n</connection>\n", "directive \"up\" is not allowed", ""},
      {kBase + "<tls-verify>\n/bin/true\n</tls-verify>\n", "<tls-verify> block is not allowed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto approved = parseProfile(c.profile).and_then(approveProfile);
    ASSERT_FALSE(approved) << daemonProfileText(*approved);
    EXPECT_NE(approved.error().find(c.refusal), std::string::npos) << approved.error();
    if (!c.daemonWouldRead.empty()) {
      auto reading = daemonReading(c.profile);
      EXPECT_TRUE(readingHas(reading, c.daemonWouldRead)) << ::testing::PrintToString(reading);
    }
  }
}

// Profiles the engine approves: the daemon reads what the engine writes as
// it reads the plain profile of the same directives.
TEST_F(ProfileReading, ApprovedProfilesAreReadAsExactlyTheirDirectives) {
  struct Case {
    std::string profile;      // given to the engine
    std::string daemonReads;  // a plain profile of what the engine approves
  };
  const std::vector<Case> cases = {
      // The profile as the SDK lays it out.
      {quorvel::testing::tunnelProfile({"192.0.2.1 1194 udp"}, kCa, kCert, kKey, {"remote-cert-tls server"}),
       "client\ndev tun\n<connection>\nremote 192.0.2.1 1194 udp\n</connection>\n" + kBlocks +
           "keepalive 10 60\nremote-cert-tls server\n"},
      // Comments, however long and whatever they hold, are not handed on.
      {kBase + "# " + std::string(400, 'x') + " tls-verify /bin/true\n; script-security 2\nverb 5\n",
       kBase + "verb 5\n"},
      // Words with blanks, quotes and backslashes, and words that would start
      // a comment, keep their meaning.
      {kBase + "verify-x509-name \"a b\\\" tls-verify /bin/true\" name\n", kBase +
           "verify-x509-name 'a b\" tls-verify /bin/true' name\n"},
      {kBase + "pull-filter ignore \"#route\"\npull-filter accept ';x'\n",
       kBase + "pull-filter ignore '#route'\npull-filter accept ';x'\n"},
      {kBase + "verify-x509-name 'back\\slash' name\nremote-cert-tls 'ser''ver'\n",
       kBase + "verify-x509-name 'back\\slash' name\nremote-cert-tls server\n"},
      {kBase + "verify-x509-name two\\ words name\n", kBase + "verify-x509-name 'two words' name\n"},
      // Per-connection options after the blocks apply to every block.
      {"client\ndev tun\n<connection>\nremote 192.0.2.1\n</connection>\n" + kBlocks + "proto tcp\nport 443\n",
       "client\ndev tun\nproto tcp\nport 443\n<connection>\nremote 192.0.2.1\n</connection>\n" + kBlocks},
      // Line ends, a leading "--", indentation and long base64 lines.
      {"client\r\n  --dev\ttun\r\nremote 192.0.2.1 1194 udp\r\n<cert>\n" + kCert + "\n</cert>\n<key>\n" + kKey +
           "\n</key>\n<ca>\n-----BEGIN CERTIFICATE-----\n" + std::string(300, 'Q') +
           "\n-----END CERTIFICATE-----\n</ca>\n",
       kBase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemonReads);
    auto approved = parseProfile(c.profile).and_then(approveProfile);
    ASSERT_TRUE(approved) << approved.error();
    auto reading = daemonReading(daemonProfileText(*approved));
    ASSERT_TRUE(readingHas(reading, "  client = ENABLED")) << ::testing::PrintToString(reading);
    EXPECT_EQ(reading, daemonReading(c.daemonReads));
  }
}

}  // namespace
}  // namespace openvpn::engine::daemon
