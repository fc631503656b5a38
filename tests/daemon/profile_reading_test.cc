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

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cannot_run_here.h"
#include "daemon/daemon_config.h"
#include "daemon/daemon_process.h"
#include "profile/daemon_directives.h"
#include "profile/profile_policy.h"
#include "recording_client.h"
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
const std::string kBlocks =
    "<cert>\n" + kCert + "\n</cert>\n<key>\n" + kKey + "\n</key>\n<ca>\n" + kCa + "\n</ca>\n";
const std::string kBase = "client\ndev tun\nremote 192.0.2.1 1194 udp\n" + kBlocks;

// A comment that fills the daemon's line buffer up to a NUL, so that the
// rest of the line is read as a line of its own.
std::string hiddenAfterNul(const std::string& line) {
  return "#" + std::string(1, '\0') + std::string(254, 'x') + line;
}

// The daemon only reading a profile at verbosity 4, where it prints its
// settings. Unmuted, as the engine runs it: a muted daemon leaves out lines
// of the dump.
const std::vector<std::string> kReadingArguments = {
    kDaemon, "--config", "/dev/fd/3", "--verb", "4", "--mute", "0", "--suppress-timestamps"};

// Everything the daemon run with `args` writes for profile `text` until it
// ends (it ends at its TLS set-up at the latest).
std::string daemonOutput(const std::string& text, const std::vector<std::string>& args = kReadingArguments) {
  auto process = DaemonProcess::start(args, text, {}, {});
  if (!process) return "cannot start the daemon: " + process.error().message;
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
  return output;
}

// The daemon's "Current Parameter Settings" for `text`, without the line
// that names the profile's file; on any other outcome its whole output.
std::vector<std::string> daemonReading(const std::string& text,
                                       const std::vector<std::string>& args = kReadingArguments) {
  std::string output = daemonOutput(text, args);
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

// `reading` without the two settings that only record a "keepalive" line:
// the engine hands the daemon the timers it sets instead.
std::vector<std::string> withoutKeepalive(std::vector<std::string> reading) {
  std::erase_if(reading, [](const std::string& line) {
    return line.rfind("  keepalive_ping = ", 0) == 0 || line.rfind("  keepalive_timeout = ", 0) == 0;
  });
  return reading;
}

bool readingHas(const std::vector<std::string>& reading, const std::string& line) {
  return std::find(reading.begin(), reading.end(), line) != reading.end();
}

class ProfileReading : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kDaemon, X_OK) != 0) QUORVEL_CANNOT_RUN_HERE("no openvpn daemon at " << kDaemon);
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
      {"client\ndev tun\nremote 192.0.2.1\n<cert>\n" + kCert + "\n</cert>\n<key>\n" + kKey +
           "\n</key>\n<ca>\n" + kCa + "\n</ca>X\n" + smuggled + "<ca>\n" + kCa + "\n</ca>\n",
       "text after </ca>", "  tls_verify = '/bin/true'"},
      // Inside a block the daemon reads lines in pieces of 255 bytes.
      {"client\ndev tun\nremote 192.0.2.1\n<cert>\n" + kCert + "\n</cert>\n<key>\n" + kKey +
           "\n</key>\n<ca>\n" + std::string(255, 'A') + "</ca>\n" + smuggled + "<ca>\n" + kCa + "\n</ca>\n",
       "<ca> block: the daemon would end the block inside this line", "  tls_verify = '/bin/true'"},
      // At top level it measures a line up to its first NUL.
      {kBase + hiddenAfterNul("tls-verify /bin/true") + "\n", "control character 0x00",
       "  tls_verify = '/bin/true'"},
      // A root daemon binding a privileged port.
      {kBase + "lport 22\n", "asks for the privileged port 22", "  local_port = '22'"},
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
      // A program that checks the server, also where the profile lets a
      // client skip it.
      {kBase + "tls-verify /bin/true\n", "directive \"tls-verify\" is not allowed",
       "  tls_verify = '/bin/true'"},
      {kBase + "setenv opt tls-verify /bin/true\n", "directive \"tls-verify\" is not allowed",
       "  tls_verify = '/bin/true'"},
      {kBase + "ignore-unknown-option tls-verify\ntls-verify /bin/true\n",
       "directive \"tls-verify\" is not allowed", "  tls_verify = '/bin/true'"},
      {kBase + "<tls-verify>\n/bin/true\n</tls-verify>\n", "<tls-verify> block is not allowed", ""},
      // A <connection> block holds one server: the daemon keeps the last of two.
      {"client\ndev tun\n" + kBlocks +
           "<connection>\nremote 192.0.2.2 1194\nremote 192.0.2.3 1195\n</connection>\n",
       "profile line 20: a second \"remote\" in one <connection> block", "  remote = '192.0.2.3'"},
      // A server's protocol: the daemon waits for a client, then stops on an
      // internal check.
      {"client\ndev tun\nremote 192.0.2.1 1194\n" + kBlocks + "proto tcp-server\n",
       "profile line 19: directive \"proto\" argument \"tcp-server\" is not one of", "  proto = tcp-server"},
      {"client\ndev tun\nremote 192.0.2.1 1194 tcp-server\n" + kBlocks,
       "profile line 3: directive \"remote\" argument 3 \"tcp-server\" is not one of",
       "  proto = tcp-server"},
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

// A <connection> block without a server: the daemon refuses the whole
// profile, the engine names the block.
TEST_F(ProfileReading, ConnectionBlockWithoutARemoteIsRefusedNamingItsLine) {
  const std::string profile = "client\ndev tun\n" + kBlocks + "<connection>\nport 1195\n</connection>\n";
  auto approved = parseProfile(profile).and_then(approveProfile);
  ASSERT_FALSE(approved) << daemonProfileText(*approved);
  EXPECT_EQ(approved.error(), "profile line 18: <connection> block holds no \"remote\"");
  auto reading = daemonReading(profile);
  ASSERT_EQ(reading.size(), 2u) << ::testing::PrintToString(reading);
  EXPECT_NE(reading[1].find("Options error: Each 'connection' block must contain exactly one 'remote'"),
            std::string::npos)
      << reading[1];
}

// What the daemon's settings say of the device and of the servers, in order.
struct DaemonUse {
  std::string device;
  std::vector<std::pair<std::string, std::string>> servers;  // host, port

  bool operator==(const DaemonUse&) const = default;
};

void PrintTo(const DaemonUse& use, std::ostream* out) {
  *out << "dev " << use.device << ", servers";
  for (const auto& [host, port] : use.servers) *out << " " << host << ":" << port;
}

DaemonUse daemonUse(const std::vector<std::string>& reading) {
  DaemonUse use;
  auto value = [](const std::string& line) {
    size_t open = line.find('\'');
    return open == std::string::npos ? line : line.substr(open + 1, line.size() - open - 2);
  };
  for (const std::string& line : reading) {
    if (line.rfind("  dev = ", 0) == 0) use.device = value(line);
    if (line.rfind("  remote = ", 0) == 0) use.servers.emplace_back(value(line), "");
    if (line.rfind("  remote_port = ", 0) == 0 && !use.servers.empty())
      use.servers.back().second = value(line);
  }
  return use;
}

// What the engine reports of `profile`: its device and servers, in order.
DaemonUse engineUse(const std::string& profile) {
  quorvel::testing::RecordingClient client;
  ClientAPI::Config config;
  config.profile = profile;
  ClientAPI::EvalVerdict verdict = client.evaluateConfig(config);
  if (verdict.error) return {"refused: " + verdict.message, {}};
  DaemonUse use{verdict.device, {}};
  // An empty port is the daemon's own default.
  for (const ClientAPI::RemoteEntry& server : verdict.servers) {
    use.servers.emplace_back(server.host, server.port.empty() ? "1194" : server.port);
  }
  return use;
}

// The engine reads a profile as the daemon does: what it hands the daemon
// (only the last line of a directive that holds one value, every line of
// one that adds or merges) is read by the daemon as the profile itself,
// and what the engine reports of it (device, servers in order) is what the
// daemon uses.
TEST_F(ProfileReading, TheEngineReportsWhatTheDaemonUses) {
  const std::string blocks = kBlocks;
  const std::vector<std::string> profiles = {
      "client\ndev tun\nremote 192.0.2.1 1194\ndev tap\n" + blocks,
      "client\ndev tun\nremote 192.0.2.1 1194 udp\nremote 192.0.2.2 443 tcp\nremote 192.0.2.3 1195\n" +
          blocks,
      "client\ndev tun\n" + blocks +
          "<connection>\nremote 192.0.2.1 1194 udp\nproto tcp\nport 1\nproto udp\n</connection>\n"
          "<connection>\nremote 192.0.2.2 443 tcp\nconnect-retry 1 10\nconnect-retry 2\n</connection>\n",
      // Directives that hold one value, given twice or more.
      "client\ndev tap\nremote 192.0.2.1 1194\n" + blocks +
          "dev tun\nproto tcp\nproto udp\nport 1\nport 1196\nverify-x509-name a name\nverify-x509-name b\n"
          "keepalive 10 60\nkeepalive 5 30\ncipher AES-128-GCM\ncipher AES-256-GCM\ntls-version-min 1.3\n"
          "tls-version-min 1.2 or-highest\nremote-cert-tls server\nremote-cert-eku serverAuth\n"
          "explicit-exit-notify 2\nexplicit-exit-notify\nmute 10\nmute 20\nresolv-retry 5\nresolv-retry infinite\n"
          "nobind\nnobind\nverb 1\nverb 4\n",
      // Directives whose lines add up or merge.
      "client\ndev tun\nremote 192.0.2.1 1194\n" + blocks +
          "route 10.1.0.0 255.255.0.0\nroute 10.2.0.0 255.255.0.0\npull-filter ignore route\n"
          "pull-filter accept dhcp\nconnect-retry 5 10\nconnect-retry 7\nreneg-sec 100 50\nreneg-sec 200\n"
          "inactive 100 5000\ninactive 200\nreplay-window 128 30\nreplay-window 256\nmssfix 1300 fixed\n"
          "mssfix 1200\nroute-gateway 10.9.0.1\nroute-gateway dhcp\n"
          "remote-cert-ku a0 88\nremote-cert-ku 80\nredirect-gateway def1\nredirect-gateway local\n"
          "allow-compression asym\nallow-compression yes\ncompress lz4\ncompress lz4-v2\ntun-mtu 1400 1300\n"
          "tun-mtu 1450\nfragment 1300 mtu\nfragment 1200\n",
  };
  for (const std::string& profile : profiles) {
    SCOPED_TRACE(profile);
    auto approved = parseProfile(profile).and_then(approveProfile);
    ASSERT_TRUE(approved) << approved.error();
    auto reading = daemonReading(daemonProfileText(*approved));
    ASSERT_TRUE(readingHas(reading, "  client = ENABLED")) << ::testing::PrintToString(reading);
    EXPECT_EQ(withoutKeepalive(reading), withoutKeepalive(daemonReading(profile)));

    EXPECT_EQ(engineUse(profile), daemonUse(reading));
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
           "ping 10\nping-restart 60\nremote-cert-tls server\n"},
      // Comments, however long and whatever they hold, are not handed on.
      {kBase + "# " + std::string(400, 'x') + " tls-verify /bin/true\n; script-security 2\nverb 5\n",
       kBase + "verb 5\n"},
      // Words with blanks, quotes and backslashes, and words that would start
      // a comment, keep their meaning.
      {kBase + "verify-x509-name \"a b\\\" tls-verify /bin/true\" name\n",
       kBase + "verify-x509-name 'a b\" tls-verify /bin/true' name\n"},
      {kBase + "pull-filter ignore \"#route\"\npull-filter accept ';x'\n",
       kBase + "pull-filter ignore '#route'\npull-filter accept ';x'\n"},
      {kBase + "verify-x509-name 'back\\slash' name\n", kBase + "verify-x509-name 'back\\slash' name\n"},
      {kBase + "verify-x509-name two\\ words name\n", kBase + "verify-x509-name 'two words' name\n"},
      // Per-connection options after the blocks apply to every block.
      {"client\ndev tun\n<connection>\nremote 192.0.2.1\n</connection>\n" + kBlocks + "proto tcp\nport 443\n",
       "client\ndev tun\nproto tcp\nport 443\n<connection>\nremote 192.0.2.1\n</connection>\n" + kBlocks},
      // Line ends, a leading "--", indentation and long base64 lines.
      {"client\r\n  --dev\ttun\r\nremote 192.0.2.1 1194 udp\r\n<cert>\n" + kCert + "\n</cert>\n<key>\n" +
           kKey + "\n</key>\n<ca>\n-----BEGIN CERTIFICATE-----\n" + std::string(300, 'Q') +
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

// How the engine and the daemon split words, and where a comment starts.
TEST_F(ProfileReading, WordsAndCommentsAreReadAsTheDaemonReadsThem) {
  struct Case {
    std::string line;
    std::optional<std::string> engine;  // the device the engine reads; none: it refuses the line
    std::optional<std::string> daemon;  // the device the daemon reads; none: it refuses the line
  };
  const std::vector<Case> cases = {
      // A comment starts where a word could, also after a backslash.
      {"dev tun # the device", "tun", "tun"},
      {"dev tun\t;x", "tun", "tun"},
      {"dev tun \\# x", "tun", "tun"},
      {"dev \"tun\"#x", "tun", "tun"},
      // Inside a word, or inside quotes, it is a plain character.
      {"dev tun#x", "tun#x", "tun#x"},
      {"dev tun;x", "tun;x", "tun;x"},
      {"dev \"tun # x\"", "tun # x", "tun # x"},
      {"dev 'tun;x'", "tun;x", "tun;x"},
      {"dev tun\\ #x", "tun #x", "tun #x"},
      // A quote starts a quoted word only where a word starts, and its close ends the word.
      {"dev tun'a'", "tun'a'", "tun'a'"},
      {"dev tun\"a\"b", "tun\"a\"b", "tun\"a\"b"},
      {"dev \"tun\"x", std::nullopt, std::nullopt},
      {"dev tun\"a b\"", std::nullopt, std::nullopt},
      {"dev 'tun''x'", std::nullopt, std::nullopt},
      // Backslashes: they escape a backslash, a double quote or a blank, and
      // nothing inside single quotes.
      {"dev \"tun\\\"a\"", "tun\"a", "tun\"a"},
      {"dev \"tun\\\\a\"", "tun\\a", "tun\\a"},
      {"dev tun\\\"a", "tun\"a", "tun\"a"},
      {"dev 'tun\\a'", "tun\\a", "tun\\a"},
      {"dev tun\\ a", "tun a", "tun a"},
      {"dev \\ tun", "tun", "tun"},
      {"dev tun\\a", std::nullopt, std::nullopt},
      {"dev \"tun\\a\"", std::nullopt, std::nullopt},
      {"dev tun\\#a", std::nullopt, std::nullopt},
      {"dev \"tun", std::nullopt, std::nullopt},
      {"dev 'tun", std::nullopt, std::nullopt},
      // The daemon's backslash escapes the line end: the engine takes no
      // line end inside a word.
      {"dev tun\\", std::nullopt, "tun\n"},
  };
  const std::string blocks = kBlocks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string profile = "client\nremote 192.0.2.1\n" + blocks + c.line + "\n";
    auto approved = parseProfile(profile).and_then(approveProfile);
    if (c.engine) {
      ASSERT_TRUE(approved) << approved.error();
      EXPECT_EQ(approved->find("dev")->args, std::vector<std::string>{*c.engine});
    } else {
      EXPECT_FALSE(approved) << daemonProfileText(*approved);
    }
    std::string output = daemonOutput(profile);
    size_t at = output.find("\n  dev = '");
    if (c.daemon) {
      ASSERT_NE(at, std::string::npos) << output;
      at += std::strlen("\n  dev = '");
      EXPECT_EQ(output.substr(at, output.find("'\n", at) - at), *c.daemon);
    } else {
      EXPECT_EQ(at, std::string::npos) << output;
      EXPECT_NE(output.find("Options "), std::string::npos) << output;
    }
  }
}

// The daemon's ping timers, as its settings give them: interval, timeout,
// and what the timeout does (0 nothing, 1 exit, 2 restart).
struct Timers {
  std::string ping = "0", timeout = "0", action = "0";
  bool operator==(const Timers&) const = default;
};

void PrintTo(const Timers& t, std::ostream* out) { *out << t.ping << "/" << t.timeout << "/" << t.action; }

Timers daemonTimers(const std::vector<std::string>& reading) {
  Timers timers;
  for (const std::string& line : reading) {
    auto value = [&line](const char* key, std::string& into) {
      std::string prefix = std::string("  ") + key + " = ";
      if (line.rfind(prefix, 0) == 0) into = line.substr(prefix.size());
    };
    value("ping_send_timeout", timers.ping);
    value("ping_rec_timeout", timers.timeout);
    value("ping_rec_timeout_action", timers.action);
  }
  return timers;
}

// Profiles as they come from providers and installer scripts: lines the
// engine ignores, lines marked optional, trailing comments, and ping timers
// beside the keepalive line. The daemon reads what the engine writes as the
// plain profile of the honored lines alone, with the device, servers and
// timers the engine meant, and no ignored line reaches it.
TEST_F(ProfileReading, RealWorldProfilesLeaveTheDaemonWithTheEnginesPicture) {
  struct Case {
    std::string profile;
    std::string daemonReads;  // a plain profile of the honored lines
    Timers timers;
  };
  const std::string blocks = kBlocks;
  const std::string update = "/etc/openvpn/update-resolv-conf";
  const std::vector<Case> cases = {
      // The tail installer scripts write.
      {"client\ndev tun\nproto udp\nremote 192.0.2.1 1194 # change me\nnobind\n" + blocks +
           "cipher AES-256-CBC   # AES\nscript-security 2\nup " + update + "\ndown " + update +
           "\nuser nobody\ngroup nogroup\nsetenv opt block-outside-dns # Prevent Windows 10 DNS leak\n"
           "fast-io\nkeepalive 10 60\nping 10\nping-restart 60\nverb 3\n",
       "client\ndev tun\nproto udp\nremote 192.0.2.1 1194\nnobind\n" + blocks +
           "cipher AES-256-CBC\nfast-io\nping 10\nping-restart 60\nverb 3\n",
       {"10", "60", "2"}},
      // The SDK's layout, with a provider's raw lines after its keepalive.
      {quorvel::testing::tunnelProfile(
           {"192.0.2.1 1194 udp"}, kCa, kCert, kKey,
           {"ping 5", "ping-exit 30", "setenv UV_IPV6 no", "ignore-unknown-option foo", "foo bar",
            "ns-cert-type server", "lport 0", "push-peer-info", "route-method exe",
            "setenv opt tls-version-min 1.2 or-highest"}),
       "client\ndev tun\nlport 0\n<connection>\nremote 192.0.2.1 1194 udp\n</connection>\n" + blocks +
           "ping-restart 60\nping 5\nping-exit 30\nns-cert-type server\ntls-version-min 1.2 or-highest\n",
       {"5", "30", "1"}},
      // Comments on block lines, and settings the daemon reads from "setenv".
      {"client\ndev tun # the device\n" + blocks +
           "<connection> # first\nremote 192.0.2.1 1194 udp ; primary\n</connection> # end\n"
           "<connection>\nremote 192.0.2.2 443 tcp\n</connection>\n"
           "setenv opt ncp-disable\nsetenv SERVER_POLL_TIMEOUT 4\nkeepalive 10 60\nping-restart 120\n",
       "client\ndev tun\nserver-poll-timeout 4\nping 10\nping-restart 120\n" + blocks +
           "<connection>\nremote 192.0.2.1 1194 udp\n</connection>\n<connection>\nremote 192.0.2.2 443 tcp\n"
           "</connection>\n",
       {"10", "120", "2"}},
      // What client GUIs and newer servers add: the GUI's management
      // interface, 2.6's DNS settings, retries of a proxy the profile does
      // not use, a route delay.
      {kBase +
           "management 127.0.0.1 7505\nmanagement-hold\nmanagement-query-passwords\nmanagement-query-remote\n"
           "dns search-domains example.net\ndns server 1 address 10.8.0.1\nhttp-proxy-retry\n"
           "socks-proxy-retry\nroute-delay 3600 3600\nverb 4\n",
       kBase + "verb 4\n",
       {}},
      // A server's block and the daemon's own process and files.
      {kBase +
           "<dh>\n-----BEGIN DH PARAMETERS-----\nQUJD\n-----END DH PARAMETERS-----\n</dh>\n"
           "daemon\nlog /tmp/quorvel-never.log\nstatus /tmp/quorvel-never.status\nwritepid /tmp/quorvel-never.pid\n"
           "dev-node /dev/net/tun\npush \"route 10.0.0.0 255.0.0.0\"\n",
       kBase,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto approved = parseProfile(c.profile).and_then(approveProfile);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_FALSE(approved->ignored.empty());

    const std::string text = daemonProfileText(*approved);
    for (const std::string& warning : approved->ignored) {
      // `ignoring "NAME" (...`
      std::string name = warning.substr(10, warning.find('"', 10) - 10);
      EXPECT_EQ(text.find("\n" + name), std::string::npos) << name << " reaches the daemon:\n" << text;
    }
    auto reading = daemonReading(text);
    ASSERT_TRUE(readingHas(reading, "  client = ENABLED")) << ::testing::PrintToString(reading);
    EXPECT_EQ(reading, daemonReading(c.daemonReads));
    EXPECT_EQ(daemonTimers(reading), c.timers);
    EXPECT_EQ(engineUse(c.profile), daemonUse(reading));
  }
}

// How long the daemon run as the engine runs it waits for each server of
// `profile` to answer, in the order it tries them: the "connect_timeout" of
// each connection profile of its settings. On any other outcome the
// engine's refusal or the daemon's whole output.
std::vector<std::string> serverPollTimeouts(const std::string& profile) {
  // At verbosity 4 the daemon prints its settings.
  auto approved = parseProfile(profile + "verb 4\n").and_then(approveProfile);
  if (!approved) return {"refused: " + approved.error()};
  // With no management socket to connect to, the daemon ends once it has
  // printed its settings.
  const DaemonSetup setup{kDaemon, "/dev/fd/3", "/nonexistent/quorvel-management", std::nullopt};
  std::vector<std::string> reading =
      daemonReading(daemonProfileText(*approved), daemonArguments(setup, *approved));
  std::vector<std::string> timeouts;
  const std::string key = "  connect_timeout = ";
  for (const std::string& line : reading) {
    if (line.rfind(key, 0) == 0) timeouts.push_back(line.substr(key.size()));
  }
  return timeouts.empty() ? reading : timeouts;
}

// The engine has the daemon give up on a server after 10 s, unless the
// profile says otherwise: its own "server-poll-timeout", or "connect-timeout"
// (the daemon's other name for it), at the top of the profile, after the
// <connection> blocks or inside one of them, and "setenv SERVER_POLL_TIMEOUT".
TEST_F(ProfileReading, ServersHaveTenSecondsToAnswerUnlessTheProfileSays) {
  struct Case {
    std::string profile;
    std::vector<std::string> timeouts;  // one a server, in order
  };
  const std::vector<std::string> servers = {"192.0.2.1 1194 udp", "192.0.2.2 443 tcp"};
  auto sdkLayout = [&servers](std::vector<std::string> lines) {
    return quorvel::testing::tunnelProfile(servers, kCa, kCert, kKey, lines);
  };
  const std::string remotes =
      "client\ndev tun\nremote 192.0.2.1 1194 udp\nremote 192.0.2.2 443 tcp\n" + kBlocks;
  auto blocks = [](const std::string& first, const std::string& second) {
    return "<connection>\nremote 192.0.2.1 1194 udp\n" + first + "</connection>\n" +
           "<connection>\nremote 192.0.2.2 443 tcp\n" + second + "</connection>\n";
  };
  const std::vector<Case> cases = {
      {sdkLayout({}), {"10", "10"}},
      {remotes, {"10", "10"}},
      {kBase, {"10"}},
      // After the blocks, where the daemon alone would not apply them.
      {sdkLayout({"server-poll-timeout 30"}), {"30", "30"}},
      {sdkLayout({"connect-timeout 30"}), {"30", "30"}},
      {sdkLayout({"setenv SERVER_POLL_TIMEOUT 30"}), {"30", "30"}},
      {remotes + "server-poll-timeout 30\n", {"30", "30"}},
      {"client\ndev tun\nconnect-timeout 30\n" + kBlocks + blocks("", ""), {"30", "30"}},
      // Whatever the value, 0 too.
      {kBase + "server-poll-timeout 0\n", {"0"}},
      // A block's own value, beside the default and beside the profile's.
      {"client\ndev tun\n" + kBlocks + blocks("", "connect-timeout 5\n"), {"10", "5"}},
      {"client\ndev tun\n" + kBlocks + blocks("server-poll-timeout 5\n", "") + "server-poll-timeout 30\n",
       {"5", "30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(serverPollTimeouts(c.profile), c.timeouts);
  }
}

const std::string kFingerprint =
    "AD:B0:95:D8:09:C8:36:45:12:A9:89:C8:90:09:CB:13:72:A6:AD:16:AF:3F:15:57:A2:45:31:E0:84:AF:A1:FE";

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The server checks that pin a certificate, the device's queue and a local
// port: what the engine writes of each, the daemon reads as the plain line,
// whose settings show in its dump (but for the queue length, which the dump
// leaves out: the tunnel test reads it off the device).
TEST_F(ProfileReading, PinsQueueLengthAndLocalPortReadAsTheirLines) {
  struct Case {
    std::string lines;
    std::string daemonReads;         // the plain lines
    std::vector<std::string> shows;  // settings lines of the dump
  };
  const std::string sha1 = kFingerprint.substr(0, 59);
  const std::string other = "11" + kFingerprint.substr(2);
  const std::vector<Case> cases = {
      {"peer-fingerprint " + kFingerprint + "\n",
       "peer-fingerprint " + kFingerprint + "\n",
       {"  verify_hash = " + lowerCase(kFingerprint), "  verify_hash_depth = 0"}},
      {"<peer-fingerprint>\n# the server\n" + kFingerprint +
           "\n\n</peer-fingerprint>\nverb 3\n<peer-fingerprint>\n" + other + "\n</peer-fingerprint>\n",
       "verb 3\n<peer-fingerprint>\n" + kFingerprint + "\n" + other + "\n</peer-fingerprint>\n",
       {"  verify_hash = " + lowerCase(kFingerprint), "  verify_hash = " + lowerCase(other)}},
      {"verify-hash " + sha1 + "\n",
       "verify-hash " + sha1 + "\n",
       {"  verify_hash = " + lowerCase(sha1), "  verify_hash_depth = 1", "  verify_hash_algo = 0"}},
      {"verify-hash " + kFingerprint + " SHA256\n",
       "verify-hash " + kFingerprint + " SHA256\n",
       {"  verify_hash = " + lowerCase(kFingerprint), "  verify_hash_depth = 1", "  verify_hash_algo = 1"}},
      {"txqueuelen 200\n", "txqueuelen 200\n", {}},
      {"lport 41194\n", "lport 41194\n", {"  local_port = '41194'", "  bind_local = ENABLED"}},
  };
  const std::vector<std::string> base = daemonReading(kBase);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    auto approved = parseProfile(kBase + c.lines).and_then(approveProfile);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_TRUE(approved->ignored.empty());
    auto reading = daemonReading(daemonProfileText(*approved));
    ASSERT_TRUE(readingHas(reading, "  client = ENABLED")) << ::testing::PrintToString(reading);
    EXPECT_EQ(reading, daemonReading(kBase + c.daemonReads));
    for (const std::string& line : c.shows) {
      EXPECT_TRUE(readingHas(reading, line)) << line << " in " << ::testing::PrintToString(reading);
      EXPECT_FALSE(readingHas(base, line)) << line;
    }
  }
}

// Certificates and keys as tools write them: openssl's dump of the
// certificate before it, export attributes before a key, a person's
// comment. The daemon reads what the engine writes as the armored objects
// alone, and no line of that text reaches it.
TEST_F(ProfileReading, TextOutsideTheArmorNeverReachesTheDaemon) {
  const std::vector<std::string> text = {"Certificate:",
                                         "    Data:",
                                         "        Serial Number: 5e:2f:0b:aa",
                                         "subject=CN = client",
                                         "issuer=CN = quorvel CA",
                                         "Bag Attributes",
                                         "    localKeyID: 01 00 00 00 ",
                                         "Key Attributes: <No Attributes>",
                                         "# the provider's CA",
                                         "verb 9"};
  auto annotated = [&text](const std::string& pem) {
    std::string out;
    for (const std::string& line : text) out += line + "\n";
    return out + pem + "\n" + text.back();
  };
  const std::string profile = "client\ndev tun\nremote 192.0.2.1 1194 udp\n<cert>\n" + annotated(kCert) +
                              "\n</cert>\n<key>\n" + annotated(kKey) + "\n</key>\n<ca>\n" + annotated(kCa) +
                              "\n</ca>\n";
  auto approved = parseProfile(profile).and_then(approveProfile);
  ASSERT_TRUE(approved) << approved.error();
  const std::string daemonText = daemonProfileText(*approved);
  for (const std::string& line : text) EXPECT_EQ(daemonText.find(line), std::string::npos) << line;
  auto reading = daemonReading(daemonText);
  ASSERT_TRUE(readingHas(reading, "  client = ENABLED")) << ::testing::PrintToString(reading);
  EXPECT_EQ(reading, daemonReading(kBase));
}

// Where the daemon lets a client skip a line it does not know, the engine
// ignores it; where the daemon stops, the engine refuses.
TEST_F(ProfileReading, OptionalLinesAreSkippedWhereTheDaemonSkipsThem) {
  struct Case {
    std::string lines;
    bool skipped;  // else refused
  };
  const std::vector<Case> cases = {
      {"ignore-unknown-option foo bar\nfoo 1 2\nbar\n", true},
      {"setenv opt block-outside-dns # Prevent Windows 10 DNS leak\n", true},
      {"<connection>\nremote 192.0.2.2\nsetenv opt foo\n</connection>\n", true},
      {"foo\nignore-unknown-option foo\n", false},
      {"ignore-unknown-option foo\n<connection>\nremote 192.0.2.2\nfoo\n</connection>\n", false},
      {"<connection>\nremote 192.0.2.2\nignore-unknown-option foo\n</connection>\n", false},
      {"ncp-disable\n", false},
      {"setenv GENERIC_CONFIG\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string profile = kBase + c.lines;
    auto approved = parseProfile(profile).and_then(approveProfile);
    EXPECT_EQ(bool(approved), c.skipped) << (approved ? daemonProfileText(*approved) : approved.error());
    if (approved) {
      EXPECT_FALSE(approved->ignored.empty());
    }
    EXPECT_EQ(readingHas(daemonReading(profile), "  client = ENABLED"), c.skipped);
  }
}

// Whether the daemon knows directive `name`: given it with 0 to 6
// arguments, some count is not refused as unrecognized (an obsolete one it
// names as such). The arguments name no file the daemon could create.
bool daemonKnows(const std::string& name) {
  std::string line = name;
  for (int count = 0; count <= 6; ++count, line += " /nonexistent/quorvel-probe") {
    // The next line, which the daemon never knows, stops it wherever the first is taken.
    std::string output = daemonOutput(line + "\nquorvel-not-a-directive\n");
    if (output.find("Unrecognized option or missing or extra parameter(s) in /dev/fd/3:1: " + name + " (") ==
        std::string::npos) {
      return true;
    }
  }
  return false;
}

// The engine tells what the daemon does not know (and so what a profile
// may mark as optional) by its list of the daemon's directives.
TEST_F(ProfileReading, TheDaemonKnowsExactlyTheDirectivesTheEngineListsAsItsOwn) {
  for (std::string_view name : daemonDirectives()) EXPECT_TRUE(daemonKnows(std::string(name))) << name;
  for (const char* name :
       {"ncp-disable", "keysize", "tls-remote", "remote-cert-tsl", "block-outside-dns", "register-dns",
        "dhcp-release", "dhcp-renew", "ip-win32", "tap-sleep", "win-sys", "windows-driver"}) {
    EXPECT_FALSE(isDaemonDirective(name)) << name;
    EXPECT_FALSE(daemonKnows(name)) << name;
  }
}

}  // namespace
}  // namespace openvpn::engine::daemon
