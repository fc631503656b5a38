// What the engine accepts of a profile, and the block bodies it writes.
#include "profile_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "recording_client.h"

namespace openvpn::engine {
namespace {

const std::string kCa = "-----BEGIN CERTIFICATE-----\nQUJDRA==\n-----END CERTIFICATE-----\n";

// A profile the policy approves, with `lines` added at its end.
std::string profileWith(const std::string& lines) {
  return "client\ndev tun\n<connection>\nremote vpn.example.net 1194 udp\n</connection>\n<ca>\n" + kCa +
         "</ca>\n" + lines;
}

tl::expected<Profile, std::string> approve(const std::string& text) {
  return parseProfile(text).and_then(approveProfile);
}

TEST(ProfilePolicy, ApprovesWhatAClientTunnelNeeds) {
  const std::string text = profileWith(
      "keepalive 10 60\n"
      "nobind\n"
      "persist-key\n"
      "remote-cert-tls server\n"
      "verify-x509-name vpn.example.net name\n"
      "tls-version-min 1.2 or-highest\n"
      "data-ciphers AES-256-GCM:AES-128-GCM\n"
      "auth SHA256\n"
      "compress\n"
      "allow-compression no\n"
      "route 10.0.0.0 255.0.0.0 net_gateway 5\n"
      "route-ipv6 fd00::/8\n"
      "redirect-gateway def1 bypass-dhcp\n"
      "pull-filter ignore \"route-ipv6\"\n"
      "dhcp-option DNS 10.8.0.1\n"
      "ping-restart 60\n"
      "reneg-sec 0\n"
      "verb 4\n"
      "mute 20\n"
      "--mute-replay-warnings\n"
      "<connection>\nremote b.example.net 443 tcp\nconnect-retry 5 30\nexplicit-exit-notify\n</connection>\n");
  auto approved = approve(text);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->directives.back().name, "mute-replay-warnings");
  EXPECT_EQ(approved->connections.size(), 2u);
}

TEST(ProfilePolicy, RefusesEverythingNotInTheTableNamingTheLine) {
  struct Case {
    std::string line;
    std::string error;  // of line 11, where the line stands
  };
  const std::vector<Case> cases = {
      // Programs, code, files, identity, management: none is in the table.
      {"up /bin/sh", "directive \"up\" is not allowed"},
      {"--up /bin/sh", "directive \"up\" is not allowed"},
      {"script-security 2", "directive \"script-security\" is not allowed"},
      {"tls-verify /path/prog", "directive \"tls-verify\" is not allowed"},
      {"plugin /lib/x.so", "directive \"plugin\" is not allowed"},
      {"management 127.0.0.1 7505", "directive \"management\" is not allowed"},
      {"log /tmp/x", "directive \"log\" is not allowed"},
      {"user root", "directive \"user\" is not allowed"},
      {"group root", "directive \"group\" is not allowed"},
      {"setenv opt tls-verify /path/prog", "directive \"setenv\" is not allowed"},
      {"config /etc/other.conf", "directive \"config\" is not allowed"},
      {"askpass /etc/shadow", "directive \"askpass\" is not allowed"},
      {"auth-user-pass /etc/passwd", "directive \"auth-user-pass\" is not allowed"},
      {"dev-node /dev/mem", "directive \"dev-node\" is not allowed"},
      {"no-such-directive", "directive \"no-such-directive\" is not allowed"},
      // Options that can name a file come only as inline blocks.
      {"ca /etc/ssl/private/x.pem", "directive \"ca\" is accepted only as an inline <ca> block"},
      {"extra-certs /etc/x", "directive \"extra-certs\" is accepted only as an inline <extra-certs> block"},
      {"tls-auth /etc/ta.key 1", "directive \"tls-auth\" is accepted only as an inline <tls-auth> block"},
      {"crl-verify /etc/crl.pem", "directive \"crl-verify\" is accepted only as an inline <crl-verify> block"},
      // Argument counts.
      {"keepalive 10", "directive \"keepalive\" takes 2 arguments, not 1"},
      {"nobind yes", "directive \"nobind\" takes 0 arguments, not 1"},
      {"remote", "directive \"remote\" takes 1 to 3 arguments, not 0"},
      {"verb 3 4", "directive \"verb\" takes 1 argument, not 2"},
      // Longer than the daemon reads as one line.
      {"verify-x509-name " + std::string(240, 'a'), "directive \"verify-x509-name\" is longer than 254 bytes"},
  };
  for (const Case& c : cases) {
    auto approved = approve(profileWith(c.line + "\n"));
    ASSERT_FALSE(approved) << c.line;
    EXPECT_EQ(approved.error(), "profile line 11: " + c.error) << c.line;
  }
}

TEST(ProfilePolicy, ConnectionBlocksTakeOnlyPerConnectionOptions) {
  auto approved = approve(profileWith("<connection>\nremote b 1194\nproto tcp\nclient\n</connection>\n"));
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error(), "profile line 14: directive \"client\" is not allowed in a <connection> block");
  EXPECT_TRUE(approve(profileWith("<connection>\nremote b\nport 443\nnobind\n</connection>\n")));
}

TEST(ProfilePolicy, TheFirstOffendingLineIsReported) {
  auto approved = approve(profileWith("<up>\n/bin/sh\n</up>\nverb 3\nplugin x\n"));
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error(), "profile line 11: <up> block is not allowed");
}

TEST(ProfilePolicy, InlineBlocksAreRewrittenFromWhatTheyHold) {
  auto approved = approve(
      "client\ndev tun\nremote a\n"
      "<ca>\n"
      "\n"
      "  -----BEGIN CERTIFICATE-----  \n" +
      std::string(96, 'Q') + "\n" + "QUJD\r\n" +
      "-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\n"
      "QUI=\n"
      "-----END CERTIFICATE-----\n"
      "</ca>\n"
      "<key>\n"
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"
      "-----BEGIN EC PRIVATE KEY-----\nQUJD\n-----END EC PRIVATE KEY-----\n"
      "</key>\n"
      "<tls-crypt>\n"
      "#\n# 2048 bit OpenVPN static key\n#\n"
      "-----BEGIN OpenVPN Static key V1-----\n" +
      std::string(64, 'a') + "\n" +
      "-----END OpenVPN Static key V1-----\n"
      "</tls-crypt>\n");
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->inlineBlocks.at("ca").body,
            "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'Q') + "\n" + std::string(32, 'Q') +
                "QUJD\n-----END CERTIFICATE-----\n"
                "-----BEGIN CERTIFICATE-----\nQUI=\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(approved->inlineBlocks.at("ca").line, 4);
  EXPECT_EQ(approved->inlineBlocks.at("key").body,
            "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"
            "-----BEGIN EC PRIVATE KEY-----\nQUJD\n-----END EC PRIVATE KEY-----\n");
  EXPECT_EQ(approved->inlineBlocks.at("tls-crypt").body,
            "-----BEGIN OpenVPN Static key V1-----\n" + std::string(32, 'a') + "\n" + std::string(32, 'a') +
                "\n-----END OpenVPN Static key V1-----\n");
}

TEST(ProfilePolicy, BlocksThatDoNotReadAsTheirKindAreRefused) {
  struct Case {
    std::string block;
    std::string error;
  };
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  const std::vector<Case> cases = {
      // The daemon ends a block at any line that starts with the close tag.
      {"<ca>\n" + begin + "QUJD\n</ca>X\nscript-security 2\ntls-verify /path/prog\n<ca>\n" + end + "</ca>\n",
       "profile line 7: <ca> block: line is neither base64 nor an armor line"},
      // ... and reads a block's lines in pieces of 255 bytes.
      {"<ca>\n" + begin + std::string(255, 'A') + "</ca>\n" + end + "</ca>\n",
       "profile line 6: <ca> block: line is neither base64 nor an armor line"},
      {"<ca>\nsubject=CN = x\n" + begin + "QUJD\n" + end + "</ca>\n",
       "profile line 5: <ca> block: text outside a \"-----BEGIN ...-----\" line"},
      {"<ca>\n" + begin + "QUJD\n" + end + "# trailing words\n</ca>\n",
       "profile line 8: <ca> block: text outside a \"-----BEGIN ...-----\" line"},
      {"<ca>\n-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n</ca>\n",
       "profile line 5: <ca> block may not hold \"PRIVATE KEY\""},
      {"<cert>\n" + begin + "QUJD\n-----END X509 CRL-----\n</cert>\n",
       "profile line 7: <cert> block: \"END X509 CRL\" does not close \"BEGIN CERTIFICATE\""},
      {"<cert>\n" + begin + "QUJ\n" + end + "</cert>\n",
       "profile line 5: <cert> block: \"CERTIFICATE\" is not whole base64"},
      {"<cert>\n" + begin + "QU=D\n" + end + "</cert>\n",
       "profile line 5: <cert> block: \"CERTIFICATE\" is not whole base64"},
      {"<cert>\n" + begin + "QUJD\n</cert>\n", "profile line 5: <cert> block: \"CERTIFICATE\" has no END line"},
      {"<key>\n</key>\n", "profile line 4: <key> block holds nothing"},
      {"<key>\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nQUJD\n-----END ENCRYPTED PRIVATE KEY-----\n</key>\n",
       "profile line 5: <key> block may not hold \"ENCRYPTED PRIVATE KEY\""},
      {"<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\nabcz\n-----END OpenVPN Static key V1-----\n"
       "</tls-auth>\n",
       "profile line 6: <tls-auth> block: line is neither hex digits nor an armor line"},
      {"<up>\n/bin/sh\n</up>\n", "profile line 4: <up> block is not allowed"},
      {"<config>\nx\n</config>\n", "profile line 4: <config> block is not allowed"},
      {"<auth-user-pass>\nuser\npass\n</auth-user-pass>\n", "profile line 4: <auth-user-pass> block is not allowed"},
  };
  for (const Case& c : cases) {
    // The block starts on line 4.
    auto approved = approve("client\ndev tun\nremote a\n" + c.block);
    ASSERT_FALSE(approved) << c.block;
    EXPECT_EQ(approved.error(), c.error) << c.block;
  }
}

TEST(ProfilePolicy, RefusalsNeverQuoteABlocksContent) {
  auto approved = approve("client\nremote a\n<key>\n-----BEGIN PRIVATE KEY-----\nsecret key text\n"
                          "-----END PRIVATE KEY-----\n</key>\n");
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().find("secret"), std::string::npos) << approved.error();
}

// The host's character classes: a Latin-1 locale, built for the test, in
// which bytes such as 0xe9 are letters.
class Latin1Locale : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "quorvel-locale-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    quorvel::testing::ChildProcess localedef(
        {.argv = {"localedef", "-i", "de_DE", "-f", "ISO-8859-1", dir_ + "/" + kName}});
    bool built = localedef.wait(std::chrono::seconds(60)) == 0;
    ::setenv("LOCPATH", dir_.c_str(), 1);
    if (!built || !std::setlocale(LC_CTYPE, kName)) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "cannot build the locale " << kName << ": " << localedef.output();
      GTEST_SKIP() << "cannot build the locale " << kName << " (localedef and Debian's locales package)";
    }
  }
  void TearDown() override {
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  static constexpr const char* kName = "de_DE.ISO-8859-1";
  std::string dir_;
};

// The daemon reads a profile in the C locale, whatever locale its host has
// set; so does the engine.
TEST_F(Latin1Locale, ChangesNothingTheEngineAccepts) {
  auto approved = approve("client\ndev tun\nremote a\n<ca>\n-----BEGIN CERTIFICATE-----\nQUJ\xe9\n"
                          "-----END CERTIFICATE-----\n</ca>\n");
  ASSERT_FALSE(approved) << approved->inlineBlocks.at("ca").body;
  EXPECT_EQ(approved.error(), "profile line 6: <ca> block: line is neither base64 nor an armor line");
}

TEST(ProfilePolicy, EvaluationAndConnectFailWithTheRefusal) {
  quorvel::testing::RecordingClient client;
  ClientAPI::Config config;
  config.profile = "client\ndev tun\n<connection>\nremote 192.0.2.1 1194 udp\n</connection>\n"
                   "management 127.0.0.1 7505\n";
  auto verdict = client.evaluateConfig(config);
  EXPECT_TRUE(verdict.error);
  EXPECT_EQ(verdict.message, "profile line 6: directive \"management\" is not allowed");
  auto result = client.connect();
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.message, verdict.message);
  EXPECT_TRUE(client.events().empty());
  EXPECT_FALSE(client.ready());
}

}  // namespace
}  // namespace openvpn::engine
