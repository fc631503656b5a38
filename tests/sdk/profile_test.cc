// The OpenVPN profile built from the backend's configuration.
#include <gtest/gtest.h>

#include <string>

#include "profile_builder.h"

namespace {

namespace sdk = quorvel::rpc::sdk;

std::string profileOf(const sdk::ConfigResponse& response) {
  return quorvel::buildProfileConfig(response).profile;
}

TEST(Profile, OneServerAndOneLineTexts) {
  sdk::ConfigResponse response;
  sdk::Config* config = response.mutable_config();
  config->set_dev("tun");
  config->add_server("vpn.example.test 1194 udp");
  config->set_ca("CA");
  config->set_cert("CERT");
  config->set_key("KEY");
  EXPECT_EQ(profileOf(response),
            "client\n"
            "dev tun\n"
            "<connection>\n"
            "remote vpn.example.test 1194 udp\n"
            "</connection>\n"
            "<ca>\nCA\n</ca>\n"
            "<cert>\nCERT\n</cert>\n"
            "<key>\nKEY\n</key>\n"
            "keepalive 10 60\n");
}

TEST(Profile, EmptyOrMissingConfigGivesTwelveLines) {
  const std::string twelve =
      "client\n"
      "dev \n"
      "<ca>\n\n</ca>\n"
      "<cert>\n\n</cert>\n"
      "<key>\n\n</key>\n"
      "keepalive 10 60\n";
  sdk::ConfigResponse withEmpty;
  withEmpty.mutable_config();
  EXPECT_EQ(profileOf(withEmpty), twelve);
  EXPECT_EQ(profileOf(sdk::ConfigResponse()), twelve);
}

TEST(Profile, ServersInOrderPemTextsAndRawLinesLast) {
  sdk::ConfigResponse response;
  response.set_status_code(1300);
  sdk::Config* config = response.mutable_config();
  config->set_dev("tap");
  config->add_server("a.test");
  config->add_server("b.test 443 tcp");
  config->set_ca("-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n");
  config->set_cert("-----BEGIN CERTIFICATE-----\nCERT\n-----END CERTIFICATE-----\n");
  config->set_key("-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n");
  config->add_rawconfigs("verb 3");
  config->add_rawconfigs("");
  config->add_rawconfigs("  route 10.0.0.0 255.0.0.0  \"quoted\"");
  EXPECT_EQ(profileOf(response),
            "client\n"
            "dev tap\n"
            "<connection>\nremote a.test\n</connection>\n"
            "<connection>\nremote b.test 443 tcp\n</connection>\n"
            "<ca>\n-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n\n</ca>\n"
            "<cert>\n-----BEGIN CERTIFICATE-----\nCERT\n-----END CERTIFICATE-----\n\n</cert>\n"
            "<key>\n-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n\n</key>\n"
            "keepalive 10 60\n"
            "verb 3\n"
            "\n"
            "  route 10.0.0.0 255.0.0.0  \"quoted\"\n");
}

TEST(Profile, OnlyTheProfileDiffersFromTheEngineDefaults) {
  sdk::ConfigResponse response;
  response.mutable_config()->add_server("a.test");
  openvpn::ClientAPI::Config built = quorvel::buildProfileConfig(response);
  openvpn::ClientAPI::Config defaults;
  EXPECT_FALSE(built.profile.empty());
  EXPECT_EQ(built.info, defaults.info);
  EXPECT_EQ(built.wintun, defaults.wintun);
  EXPECT_EQ(built.connectTimeoutSeconds, defaults.connectTimeoutSeconds);
}

TEST(Profile, LinesJoinWordsWithSingleBlanks) {
  struct Case {
    std::vector<std::string> words;
    std::string line;
  };
  const Case cases[] = {
      {{}, "\n"}, {{"client"}, "client\n"}, {{"dev", ""}, "dev \n"}, {{"", "", "x"}, "  x\n"}};
  for (const Case& c : cases) {
    std::string profile = "before\n";
    quorvel::appendProfileLine(profile, c.words);
    EXPECT_EQ(profile, "before\n" + c.line);
  }
}

}  // namespace
