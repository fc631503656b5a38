/*
 * Checks how an engine-side profile becomes the daemon's inputs: the profile text that
 * `daemonProfileText` writes from a parsed and approved profile, the single lines that
 * `directiveLine` writes, and the argument vector that `daemonArguments` builds from a
 * `DaemonSetup` and a profile. The text tests expect each directive to be written again from its
 * parsed words rather than copied from the source. The argument tests pin down which options sit
 * before `--config`, which sit after it, and how the profile's verbosity is clamped.
 */
#include "daemon/daemon_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "profile/profile_policy.h"
#include "profile/profile_text.h"

namespace openvpn::engine::daemon {
namespace {

// Chains parsing and approval, so a profile the policy refuses fails here with the refusal as the
// message. It then returns an empty Profile, so the test goes on and fails again at its own
// comparison.
Profile approved(const std::string& text) {
  auto profile = parseProfile(text).and_then(approveProfile);
  EXPECT_TRUE(profile.has_value()) << profile.error();
  return profile.value_or(Profile{});
}

// Expected order: top-level directives in source order, then inline blocks, then connection
// blocks. Along the way the writer drops comments, blank lines, CRs, extra spaces and leading
// dashes, and turns single quotes into double quotes.
TEST(DaemonProfileText, IsWrittenFromTheApprovedProfile) {
  const std::string text =
      "# comments, blank lines and layout are not handed on\n"
      "client\n"
      "\n"
      "dev   tun\r\n"
      "<connection>\n"
      "remote a.example.net\n"
      "  proto udp\n"
      "</connection>\n"
      "<connection>\n"
      "remote b.example.net 443\n"
      "</connection>\n"
      "<ca>\n"
      "-----BEGIN CERTIFICATE-----\n"
      "QUJD\n"
      "-----END CERTIFICATE-----\n"
      "</ca>\n"
      // Per-connection options after the blocks: the daemon alone would
      // ignore them there.
      "proto tcp\n"
      "; port 1\n"
      "--nobind\n"
      "<tls-crypt>\n"
      "-----BEGIN OpenVPN Static key V1-----\n"
      "0123abcd\n"
      "-----END OpenVPN Static key V1-----\n"
      "</tls-crypt>\n"
      "pull-filter ignore 'route 10.0.0.0'\n"
      "verify-x509-name \"#cn; \\\"q\\\" \\\\x\" name\n";
  // `proto tcp` stays at top level after `dev tun`, while each block's `proto udp` stays inside
  // its own connection block.
  EXPECT_EQ(daemonProfileText(approved(text)),
            "client\n"
            "dev tun\n"
            "proto tcp\n"
            "nobind\n"
            "pull-filter ignore \"route 10.0.0.0\"\n"
            "verify-x509-name \"#cn; \\\"q\\\" \\\\x\" name\n"
            "<ca>\n"
            "-----BEGIN CERTIFICATE-----\n"
            "QUJD\n"
            "-----END CERTIFICATE-----\n"
            "</ca>\n"
            "<tls-crypt>\n"
            "-----BEGIN OpenVPN Static key V1-----\n"
            "0123abcd\n"
            "-----END OpenVPN Static key V1-----\n"
            "</tls-crypt>\n"
            "<connection>\n"
            "remote a.example.net\n"
            "proto udp\n"
            "</connection>\n"
            "<connection>\n"
            "remote b.example.net 443\n"
            "</connection>\n");
}

// Round trip: for every word, the quoting that directiveLine applies must let parseProfile return
// exactly the same arguments. The words cover an empty word, whitespace, quotes, backslashes,
// comment characters and tag-like text.
TEST(DaemonProfileText, ReadsBackAsTheSameWords) {
  const std::vector<std::string> words = {"plain",      "",        "two words",   "tab\there",
                                          "\"quoted\"", "it's",    "back\\slash", "#hash",
                                          ";semi",      "mid#dle", "<tag>",       "a\\\"b"};
  for (const std::string& word : words) {
    // Each word goes in as the first argument, with a second argument after it, so quoting is
    // checked mid-line and not only at the end.
    Directive directive{"verify-x509-name", {word, "name"}, 1};
    std::string line = directiveLine(directive);
    auto read = parseProfile(line + "\n");
    ASSERT_TRUE(read) << line;
    ASSERT_EQ(read->directives.size(), 1u) << line;
    EXPECT_EQ(read->directives[0].args, directive.args) << line;
  }
}

// A long certificate body and a run of backslashes, whose escaping lengthens the written line,
// test that the writer keeps every line within kMaxLineLength.
TEST(DaemonProfileText, WritesNoControlCharacterAndNoOverlongLine) {
  std::string text = daemonProfileText(
      approved("client\nremote a\n<ca>\n-----BEGIN CERTIFICATE-----\n" + std::string(400, 'Q') +
               "\n-----END CERTIFICATE-----\n</ca>\nverify-x509-name \"" + std::string(100, '\\') + "\"\n"));
  size_t start = 0;
  // Walks each newline-terminated line; `start` ends just past the last newline found.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(text.data() + start, nl - start);
    EXPECT_LE(line.size(), kMaxLineLength) << line;
    // The cast keeps bytes of 0x80 and above from reading as negative and so failing as control
    // characters.
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }
  // Holds only if the text ends with a newline, leaving no unterminated tail.
  EXPECT_EQ(start, text.size());
}

// Parses without approving, so these argument tests see the profile exactly as it was written,
// including lines the policy may refuse.
Profile parsed(const std::string& text) {
  auto profile = parseProfile(text);
  EXPECT_TRUE(profile.has_value());
  return profile.value_or(Profile{});
}

TEST(DaemonArguments, EngineOptionsComeAfterTheProfile) {
  // Fields in order: daemon program, profile path, management socket path, and no account to
  // switch to.
  DaemonSetup setup{"/usr/sbin/openvpn", "/dev/fd/3", "/tmp/quorvel-engine-x/management", std::nullopt};
  auto args = daemonArguments(setup, parsed("client\n"));
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "/usr/sbin/openvpn");
  // `--config` marks the border between the options placed before the profile and those placed
  // after it.
  auto config = std::find(args.begin(), args.end(), "--config");
  ASSERT_NE(config, args.end());
  ASSERT_NE(config + 1, args.end());
  EXPECT_EQ(*(config + 1), "/dev/fd/3");
  // Looks for `seq` as a run of adjacent arguments starting at `--config`, so anything found lies
  // after the profile.
  auto has = [&](const std::vector<std::string>& seq) {
    return std::search(config, args.end(), seq.begin(), seq.end()) != args.end();
  };
  EXPECT_TRUE(has({"--management", "/tmp/quorvel-engine-x/management", "unix"}));
  for (const char* option :
       {"--management-client", "--management-hold", "--management-up-down", "--management-query-passwords"}) {
    EXPECT_TRUE(has({option})) << option;
  }
  EXPECT_TRUE(has({"--verb", "3"}));
  EXPECT_TRUE(has({"--mute", "0"}));
  EXPECT_TRUE(has({"--persist-tun"}));
  // The daemon applies the first pull filter that matches: the engine's
  // come before the profile's, and so does the default the profile may
  // override. Only they do.
  std::vector<std::string> before(args.begin() + 1, config);
  // Everything between the program name and `--config` must be exactly these pull filters and the
  // poll timeout, in this order.
  EXPECT_EQ(before,
            (std::vector<std::string>{"--pull-filter", "ignore", "verb", "--pull-filter", "ignore", "mute",
                                      "--pull-filter", "ignore", "\"", "--pull-filter", "ignore", "'",
                                      "--pull-filter", "ignore", "\\", "--server-poll-timeout", "10"}));
  // With no account in the setup, no switch and no key persistence is asked for.
  EXPECT_FALSE(has({"--user"}));
  EXPECT_FALSE(has({"--group"}));
  EXPECT_FALSE(has({"--persist-key"}));
}

TEST(DaemonArguments, TheDaemonSwitchesToTheGivenAccount) {
  DaemonSetup setup{"/usr/sbin/openvpn", "/dev/fd/3", "/s", DaemonAccount{"nobody", "nogroup"}};
  // The profile asks for root, yet the arguments end with the setup's account, placed after the
  // profile.
  auto args = daemonArguments(setup, parsed("client\nuser root\n"));
  auto at = std::find(args.begin(), args.end(), "--user");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(std::vector<std::string>(at, args.end()),
            (std::vector<std::string>{"--user", "nobody", "--group", "nogroup", "--persist-key"}));
}

// At least what the engine reads the link details from, and never what
// logs session keys or packets.
TEST(DaemonArguments, VerbosityIsThreeOrFourWhateverTheProfileAsks) {
  DaemonSetup setup{"openvpn", "/dev/fd/3", "/s", std::nullopt};
  auto verbOf = [&](const std::string& profile) {
    auto args = daemonArguments(setup, parsed(profile));
    auto it = std::find(args.begin(), args.end(), "--verb");
    // A missing `--verb`, or one with no value, yields an empty string that matches neither
    // expected value.
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(verbOf("client\n"), "3");
  // Worked cases: 1 is raised to 3, and 5 or 11 is lowered to 4. A value too large to read, or a
  // word, falls back to 3 instead.
  EXPECT_EQ(verbOf("client\nverb 1\n"), "3");
  EXPECT_EQ(verbOf("client\nverb 4\n"), "4");
  EXPECT_EQ(verbOf("client\nverb 5\n"), "4");
  EXPECT_EQ(verbOf("client\nverb 11\n"), "4");
  EXPECT_EQ(verbOf("client\nverb 99999999999\n"), "3");
  EXPECT_EQ(verbOf("client\nverb loud\n"), "3");
  // The last line counts, as for the daemon.
  EXPECT_EQ(verbOf("client\nverb 1\nverb 9\n"), "4");
  EXPECT_EQ(verbOf("client\nverb 9\nverb 1\n"), "3");
}

}  // namespace
}  // namespace openvpn::engine::daemon
