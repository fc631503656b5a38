#include "directive_policy.h"

#include <gtest/gtest.h>

#include <chrono>

#include "recording_client.h"

namespace openvpn::engine {
namespace {

TEST(DirectivePolicy, RefusesWhatRunsProgramsLoadsCodeOrMovesWritesAndListening) {
  for (const char* name :
       {"up", "down", "route-up", "route-pre-down", "ipchange", "tls-verify", "auth-user-pass-verify",
        "client-connect", "client-disconnect", "learn-address", "tls-crypt-v2-verify", "client-crresponse",
        "iproute", "script-security", "plugin", "providers", "engine", "pkcs11-providers", "daemon", "log",
        "log-append", "syslog", "management", "management-client-auth", "management-external-key", "writepid",
        "status", "tls-export-cert", "tmp-dir", "replay-persist", "ifconfig-pool-persist", "genkey", "cd",
        "chroot", "config", "inetd", "--up", "--management"}) {
    EXPECT_TRUE(refusalReason(name).has_value()) << name;
  }
}

TEST(DirectivePolicy, AllowsOrdinaryDirectives) {
  for (const char* name :
       {"client", "dev", "remote", "proto", "port", "nobind", "verb", "mute", "route", "redirect-gateway",
        "dhcp-option", "tls-auth", "tls-crypt", "auth-user-pass", "status-version", "persist-tun", "setenv",
        "pull-filter", "remote-cert-tls", "cipher", "data-ciphers", "explicit-exit-notify", "up-delay",
        "route-nopull", "managementx", "logx", "cdx"}) {
    EXPECT_FALSE(refusalReason(name).has_value()) << name;
  }
}

Profile parsed(const std::string& text) {
  auto profile = parseProfile(text);
  EXPECT_TRUE(profile.has_value()) << profile.error();
  return profile.value_or(Profile{});
}

TEST(DirectivePolicy, NamesTheFirstRefusedLineWhereverItIs) {
  EXPECT_FALSE(checkDirectivePolicy(parsed("client\nremote a\nverb 3\n")).has_value());
  EXPECT_EQ(checkDirectivePolicy(parsed("client\nremote a\nup /bin/x\nscript-security 2\n")),
            "profile line 3: directive \"up\" is refused: it runs a program");
  EXPECT_EQ(checkDirectivePolicy(parsed("client\n<connection>\nremote a\nlog-append /x\n</connection>\nplugin p\n")),
            "profile line 4: directive \"log-append\" is refused: it changes where the daemon writes");
  EXPECT_EQ(checkDirectivePolicy(parsed("client\n<config>\nx\n</config>\n")),
            "profile block <config> is refused: it reads directives from another file");
}

TEST(DirectivePolicy, EvaluationAndConnectFailWithTheRefusal) {
  quorvel::testing::RecordingClient client;
  ClientAPI::Config config;
  config.profile = "client\ndev tun\n<connection>\nremote 192.0.2.1 1194 udp\n</connection>\n"
                   "management 127.0.0.1 7505\n";
  auto verdict = client.evaluateConfig(config);
  EXPECT_TRUE(verdict.error);
  EXPECT_EQ(verdict.message, "profile line 6: directive \"management\" is refused: it changes where the daemon listens");
  auto result = client.connect();
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.message, verdict.message);
  EXPECT_TRUE(client.events().empty());
  EXPECT_FALSE(client.ready());
}

}  // namespace
}  // namespace openvpn::engine
