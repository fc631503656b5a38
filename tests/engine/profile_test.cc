// The profile parser and the evaluation verdict built on it.
#include "openvpn/engine/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openvpn/engine/scripted.h"
#include "recording_client.h"

namespace quorvel::testing {
namespace {

using openvpn::engine::parseProfile;
using openvpn::engine::Profile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A missing directive yields the marker "<missing>", so it cannot pass a check such as
// ElementsAre() that expects no arguments.
std::vector<std::string> argsOf(const Profile& profile, const std::string& name) {
  const auto* directive = profile.find(name);
  return directive ? directive->args : std::vector<std::string>{"<missing>"};
}

TEST(ProfileParser, DirectivesCommentsAndQuotes) {
  auto profile = parseProfile(
      "# a comment\n"
      "  ; another comment\n"
      "\n"
      "client\r\n"
      "dev   tun\t\n"
      "auth-user-pass \"my file\" 'it''s' plain\\ word it\"s\n"
      "setenv NAME \"quote \\\" and back\\\\slash\"\n"
      "setenv-safe 'single \\n kept'\n"
      "empty \"\"\n"
      "# caf\xc3\xa9 in a comment\n"
      "--verb 3   # caf\xc3\xa9 after the words\n"
      "cipher AES-256-GCM;x\n"
      "remote host 1194 ;change me\n"
      "remote-cert-eku \"a # b\"\\ #\n");
  ASSERT_TRUE(profile) << profile.error();
  std::vector<std::string> names;
  for (const auto& d : profile->directives) names.push_back(d.name);
  // Comment and blank lines yield no directive, a CRLF ending is accepted, and the leading "--" is
  // stripped from "--verb".
  EXPECT_THAT(names, ElementsAre("client", "dev", "auth-user-pass", "setenv", "setenv-safe", "empty", "verb",
                                 "cipher", "remote", "remote-cert-eku"));
  EXPECT_EQ(profile->directives[0].line, 4);
  EXPECT_THAT(argsOf(*profile, "client"), ElementsAre());
  EXPECT_THAT(argsOf(*profile, "dev"), ElementsAre("tun"));
  // A closing quote ends its word; a quote inside a bare word is a plain character.
  EXPECT_THAT(argsOf(*profile, "auth-user-pass"), ElementsAre("my file", "it", "s", "plain word", "it\"s"));
  EXPECT_THAT(argsOf(*profile, "setenv"), ElementsAre("NAME", "quote \" and back\\slash"));
  // Inside single quotes, a backslash is kept as is.
  EXPECT_THAT(argsOf(*profile, "setenv-safe"), ElementsAre("single \\n kept"));
  // An empty pair of quotes is one empty argument, not zero arguments.
  EXPECT_THAT(argsOf(*profile, "empty"), ElementsAre(""));
  // A comment starts only where a word could.
  EXPECT_THAT(argsOf(*profile, "verb"), ElementsAre("3"));
  // The ";" sits inside a word, so it is kept.
  EXPECT_THAT(argsOf(*profile, "cipher"), ElementsAre("AES-256-GCM;x"));
  EXPECT_THAT(argsOf(*profile, "remote"), ElementsAre("host", "1194"));
  // The "#" inside the quotes is literal; the trailing one begins a comment.
  EXPECT_THAT(argsOf(*profile, "remote-cert-eku"), ElementsAre("a # b"));
}

TEST(ProfileParser, InlineBlocksKeepTheirBodyVerbatim) {
  auto profile = parseProfile(
      "client\n"
      "<ca>\n"
      "-----BEGIN CERTIFICATE-----\n"
      "  indented # not a comment\n"
      "<connection>\n"
      "-----END CERTIFICATE-----\n"
      "</ca>\n"
      "<key>\n"
      "</key>\n"
      "<cert>\r\n"
      "line\r\n"
      "  </cert>  \n");
  ASSERT_TRUE(profile) << profile.error();
  // The body is kept byte for byte, including indentation, "#" and a "<connection>" line, none of
  // which is parsed.
  EXPECT_EQ(profile->block("ca")->body,
            "-----BEGIN CERTIFICATE-----\n"
            "  indented # not a comment\n"
            "<connection>\n"
            "-----END CERTIFICATE-----\n");
  // A block's line is the line of its opening tag.
  EXPECT_EQ(profile->block("ca")->line, 2);
  EXPECT_EQ(profile->block("key")->body, "");
  // The CRLF in the body becomes "\n", and the close tag may have blanks before and after it.
  EXPECT_EQ(profile->block("cert")->body, "line\n");
  // The "<connection>" text inside <ca> opens no block, and only "client" counts as a top-level
  // directive.
  EXPECT_TRUE(profile->connections.empty());
  EXPECT_EQ(profile->directives.size(), 1u);
}

TEST(ProfileParser, ServersComeFromConnectionBlocksBeforeTopLevelRemotes) {
  auto profile = parseProfile(
      "remote top.example.net 443 tcp\n"
      "<connection>\n"
      "remote one.example.net 1194 udp\n"
      "connect-retry 5\n"
      "</connection>\n"
      "<connection>\n"
      "remote two.example.net\n"
      "</connection>\n");
  ASSERT_TRUE(profile) << profile.error();
  ASSERT_EQ(profile->connections.size(), 2u);
  // Every line of the block counts as a directive, connect-retry included.
  EXPECT_EQ(profile->connections[0].directives.size(), 2u);
  EXPECT_EQ(profile->connections[0].line, 2);
  // The top-level remote is left out once any <connection> block exists.
  auto servers = profile->servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].host, "one.example.net");
  EXPECT_EQ(servers[0].port, "1194");
  EXPECT_EQ(servers[0].protocol, "udp");
  EXPECT_EQ(servers[1].host, "two.example.net");
  // A remote without port or protocol gives empty strings when nothing else supplies them.
  EXPECT_EQ(servers[1].port, "");
  EXPECT_EQ(servers[1].protocol, "");

  // With no blocks, each top-level remote becomes a server, in profile order.
  auto flat = parseProfile("remote a.example.net 443 tcp\nremote b.example.net\n");
  ASSERT_TRUE(flat);
  auto flatServers = flat->servers();
  ASSERT_EQ(flatServers.size(), 2u);
  EXPECT_EQ(flatServers[0].host, "a.example.net");
  EXPECT_EQ(flatServers[0].protocol, "tcp");
  EXPECT_EQ(flatServers[1].host, "b.example.net");
}

// The port and protocol the daemon takes for each server: in a block the
// lines apply in order; a top-level line is a default for every server.
TEST(ProfileParser, ServersTakeThePortAndProtocolTheDaemonUses) {
  auto profile = parseProfile(
      "port 8443\n"
      "<connection>\n"
      "remote one.example.net 1194 udp\n"
      "port 443\n"
      "proto tcp\n"
      "</connection>\n"
      "<connection>\n"
      "rport 1195\n"
      "remote two.example.net 1196\n"
      "</connection>\n"
      "<connection>\n"
      "remote three.example.net\n"
      "</connection>\n"
      "proto udp6\n");
  ASSERT_TRUE(profile) << profile.error();
  auto servers = profile->servers();
  ASSERT_EQ(servers.size(), 3u);
  // Server 0 has "1194 udp" on its remote line; the later port and proto lines override them,
  // giving "443 tcp".
  EXPECT_EQ(servers[0].port + " " + servers[0].protocol, "443 tcp");
  // Server 1's remote comes after rport, so 1196 wins. Its protocol comes from the top-level
  // proto, even though that line follows the blocks.
  EXPECT_EQ(servers[1].port + " " + servers[1].protocol, "1196 udp6");
  // Server 2 names neither value, so it takes the top-level 8443 and udp6.
  EXPECT_EQ(servers[2].port + " " + servers[2].protocol, "8443 udp6");

  auto flat = parseProfile("remote a.example.net 443 tcp\nremote b.example.net\nport 1195\nproto udp\n");
  ASSERT_TRUE(flat);
  auto flatServers = flat->servers();
  ASSERT_EQ(flatServers.size(), 2u);
  // Server a's own "443 tcp" beats the top-level port and proto, even though those lines come
  // later.
  EXPECT_EQ(flatServers[0].port + " " + flatServers[0].protocol, "443 tcp");
  EXPECT_EQ(flatServers[1].port + " " + flatServers[1].protocol, "1195 udp");
}

TEST(ProfileParser, ErrorsNameTheOffendingLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"client\nremote \"open\n", "profile line 2: unterminated quote"},
      {"client\nsetenv 'open\n", "profile line 2: unterminated quote"},
      {"client\nremote \"a # b\n", "profile line 2: unterminated quote"},
      // The daemon refuses a backslash before anything else, and one at the
      // end of a line would escape the line end.
      {"client\ndev ta\\p\n",
       "profile line 2: backslash before \"p\", which only a backslash, a double "
       "quote or a blank may follow"},
      {"client\ndev a\\#b\n",
       "profile line 2: backslash before \"#\", which only a backslash, a double "
       "quote or a blank may follow"},
      {"client\ndev tun\\\n", "profile line 2: backslash at the end of the line"},
      {"client\n<ca>\nbody\n", "profile line 2: <ca> block is not closed"},
      {"<connection>\nremote a\n", "profile line 1: <connection> block is not closed"},
      {"<connection>\n<connection>\n", "profile line 2: nested <connection> block"},
      {"client\n</connection>\n", "profile line 2: </connection> without <connection>"},
      {"dev tun\n\n</ca>\n", "profile line 3: unexpected </ca>"},
      {"<ca\n", "profile line 1: malformed tag <ca"},
      {"<>\n", "profile line 1: malformed tag <>"},
      {"<ca> inline\n", "profile line 1: malformed tag <ca> inline"},
      // The daemon ends a block at any line that starts with its close tag,
      // whatever follows it.
      {"client\n<ca>\nQUJD\n</ca> trailing\n", "profile line 4: text after </ca>"},
      {"client\n<ca>\nQUJD\n  </ca>x\nverb 3\n</ca>\n", "profile line 4: text after </ca>"},
      {"<connection>\nremote a\n</connection>remote b\n", "profile line 3: text after </connection>"},
      // The daemon's reader stops a line at a NUL: what follows would be a
      // line of its own to it.
      {"client\n# " + std::string(300, 'x') + std::string(1, '\0') + "\nup /bin/sh\n",
       "profile line 2: control character 0x00"},
      {"client\nremote a\rup /bin/sh\n", "profile line 2: control character 0x0d"},
      {"client\n<ca>\nQUJD\x1b\n</ca>\n", "profile line 3: control character 0x1b"},
      {"client\nverb 3\x7f\n", "profile line 2: control character 0x7f"},
      {"client\nverify-x509-name caf\xc3\xa9\n", "profile line 2: byte 0xc3 is not printable ASCII"},
  };
  for (const Case& c : cases) {
    auto profile = parseProfile(c.text);
    ASSERT_FALSE(profile) << c.text;
    EXPECT_EQ(profile.error(), c.error) << c.text;
  }
}

// Without a usable profile the driver is never asked to run.
class Evaluation : public ::testing::Test {
 protected:
  void TearDown() override {
    // Each client made against the script must never have started the driver; the script's "RAN"
    // failure makes any run of the driver show.
    for (size_t i = 0; i < engine_.clientCount(); ++i) EXPECT_FALSE(engine_.trace(i)->started());
  }
  // This member is built before each test body runs, so every RecordingClient in the test uses
  // this script.
  openvpn::engine::ScopedScript engine_{openvpn::engine::Script().fail("RAN", "driver ran")};
};

TEST_F(Evaluation, VerdictDescribesAUsableProfile) {
  RecordingClient client;
  auto verdict = client.evaluate();
  EXPECT_FALSE(verdict.error);
  // An empty message goes with a usable verdict.
  EXPECT_EQ(verdict.message, "");
  EXPECT_EQ(verdict.device, "tun");
  ASSERT_EQ(verdict.servers.size(), 1u);
  EXPECT_EQ(verdict.servers[0].host, "vpn.example.net");
  EXPECT_EQ(verdict.servers[0].port, "1194");
  EXPECT_EQ(verdict.servers[0].protocol, "udp");
}

TEST_F(Evaluation, UnusableProfilesFailTheVerdictAndTheConnect) {
  struct Case {
    std::string profile;
    std::string message;
  };
  // The first two profiles parse but name no usable server. The third fails in the parser, and its
  // message is passed through unchanged.
  const std::vector<Case> cases = {
      {"client\ndev tun\n", "profile names no server (no remote line)"},
      {"client\n<connection>\nnobind\n</connection>\n",
       "profile line 2: <connection> block holds no \"remote\""},
      {"client\n<key>\n", "profile line 2: <key> block is not closed"},
  };
  for (const Case& c : cases) {
    RecordingClient client;
    auto verdict = client.evaluate(c.profile);
    EXPECT_TRUE(verdict.error) << c.profile;
    EXPECT_EQ(verdict.message, c.message);
    // After a failed verdict, connect returns CONFIG_ERROR with the same message, and TearDown
    // confirms the driver never started.
    auto result = client.run();
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.status, "CONFIG_ERROR");
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(client.ready());
  }
}

TEST_F(Evaluation, ConnectWithoutEvaluationFails) {
  RecordingClient client;
  // Connecting with no evaluation fails with CONFIG_ERROR.
  auto result = client.run();
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.status, "CONFIG_ERROR");
  EXPECT_EQ(result.message, "no configuration was evaluated");
  // That was the client's one connect.
  client.evaluate();
  EXPECT_EQ(client.run().message, "client state can be attached only once");
}

TEST_F(Evaluation, ALaterVerdictReplacesAnEarlierOne) {
  RecordingClient client;
  // Each evaluation replaces the one before it. The last one, which fails, decides the connect
  // even though a usable verdict came in between.
  EXPECT_TRUE(client.evaluate("client\n").error);
  EXPECT_FALSE(client.evaluate().error);
  EXPECT_TRUE(client.evaluate("client\n").error);
  EXPECT_EQ(client.run().message, "profile names no server (no remote line)");
}

}  // namespace
}  // namespace quorvel::testing
