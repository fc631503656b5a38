#include "daemon/daemon_config.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace openvpn::engine::daemon {
namespace {

TEST(DaemonProfileText, ProfileWithoutConnectionBlocksIsUnchanged) {
  const std::string text = "client\ndev tun\nremote vpn.example.net 1194\nproto tcp\nport 443\n";
  EXPECT_EQ(daemonProfileText(text), text);
}

TEST(DaemonProfileText, ConnectionOptionsAfterTheBlocksMoveBeforeTheFirstBlock) {
  const std::string text =
      "client\n"
      "dev tun\n"
      "<connection>\n"
      "remote a.example.net\n"
      "proto udp\n"
      "</connection>\n"
      "<connection>\n"
      "remote b.example.net 443\n"
      "</connection>\n"
      "<ca>\n"
      "CA PEM\n"
      "</ca>\n"
      "keepalive 10 60\n"
      "proto tcp\n"
      "# port 1\n"
      "  port 8443\n"
      "verb 4\n"
      "--nobind\n"
      "<tls-crypt>\n"
      "KEY\n"
      "</tls-crypt>\n"
      "remote c.example.net\n"
      "mssfix 1400\n";
  const std::string expected =
      "client\n"
      "dev tun\n"
      "proto tcp\n"
      "  port 8443\n"
      "--nobind\n"
      "<tls-crypt>\n"
      "KEY\n"
      "</tls-crypt>\n"
      "mssfix 1400\n"
      "<connection>\n"
      "remote a.example.net\n"
      "proto udp\n"
      "</connection>\n"
      "<connection>\n"
      "remote b.example.net 443\n"
      "</connection>\n"
      "<ca>\n"
      "CA PEM\n"
      "</ca>\n"
      "keepalive 10 60\n"
      "# port 1\n"
      "verb 4\n"
      "remote c.example.net\n";
  EXPECT_EQ(daemonProfileText(text), expected);
  EXPECT_TRUE(parseProfile(daemonProfileText(text)).has_value());
}

TEST(DaemonProfileText, LinesInsideBlocksNeverMove) {
  // "port" inside a PEM-like body and inside a connection block stays put.
  const std::string text =
      "client\n<connection>\nremote a\nport 1\n</connection>\n<cert>\nport 2\n</cert>\n";
  EXPECT_EQ(daemonProfileText(text), text);
}

TEST(DaemonProfileText, ConnectionOptionNames) {
  for (const char* name : {"proto", "port", "nobind", "connect-retry", "explicit-exit-notify", "tun-mtu", "mssfix",
                           "float", "tls-auth", "tls-crypt", "http-proxy", "local", "lport"}) {
    EXPECT_TRUE(isConnectionOption(name)) << name;
  }
  for (const char* name : {"remote", "verb", "client", "dev", "ca", "keepalive", "redirect-gateway"}) {
    EXPECT_FALSE(isConnectionOption(name)) << name;
  }
}

Profile parsed(const std::string& text) {
  auto profile = parseProfile(text);
  EXPECT_TRUE(profile.has_value());
  return profile.value_or(Profile{});
}

TEST(DaemonArguments, EngineOptionsComeAfterTheProfile) {
  DaemonSetup setup{"/usr/sbin/openvpn", "/dev/fd/3", "/tmp/quorvel-engine-x/management"};
  auto args = daemonArguments(setup, parsed("client\n"));
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "/usr/sbin/openvpn");
  EXPECT_EQ(args[1], "--config");
  EXPECT_EQ(args[2], "/dev/fd/3");
  auto has = [&](const std::vector<std::string>& seq) {
    return std::search(args.begin(), args.end(), seq.begin(), seq.end()) != args.end();
  };
  EXPECT_TRUE(has({"--management", "/tmp/quorvel-engine-x/management", "unix"}));
  for (const char* option : {"--management-client", "--management-hold", "--management-up-down",
                             "--management-query-passwords"}) {
    EXPECT_TRUE(has({option})) << option;
  }
  EXPECT_TRUE(has({"--verb", "3"}));
}

TEST(DaemonArguments, VerbosityIsAtLeastWhatTheEngineReads) {
  DaemonSetup setup{"openvpn", "/dev/fd/3", "/s"};
  auto verbOf = [&](const std::string& profile) {
    auto args = daemonArguments(setup, parsed(profile));
    auto it = std::find(args.begin(), args.end(), "--verb");
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(verbOf("client\n"), "3");
  EXPECT_EQ(verbOf("client\nverb 1\n"), "3");
  EXPECT_EQ(verbOf("client\nverb 5\n"), "5");
  EXPECT_EQ(verbOf("client\nverb loud\n"), "3");
}

}  // namespace
}  // namespace openvpn::engine::daemon
