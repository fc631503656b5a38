// The login chain and its three backend calls, against the test backend over
// mutual TLS on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/client.h"
#include "sdk_fixture.h"

namespace {

namespace sdk = quorvel::rpc::sdk;
using quorvel::Client;
using quorvel::status;
using quorvel::testing::Answer;
using quorvel::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// SHA-1 of "secret" in hex, and SHA-1 of that text in hex.
constexpr const char* kSecretDigest = "e5e9fa1ba31ecd1ae84f75caaa474f3a663f05f4";
constexpr const char* kSecretDigestDigest = "8e2ad3b8e7ee8cdf34d66b120fae70625ab1a4ae";

const status kSuccess(0, "success", "");

sdk::ServiceDesc serviceDesc(int authType, bool totp) {
  sdk::ServiceDesc desc;
  desc.set_auth_type(static_cast<sdk::AuthType>(authType));
  desc.set_totp_enabled(totp);
  return desc;
}

sdk::AuthResult authResult(int code, const std::string& info) {
  sdk::AuthResult result = quorvel::testing::defaultAuthResult();
  result.set_auth_result_code(code);
  result.set_auth_result_info(info);
  return result;
}

sdk::ConfigResponse configResponse(int code) {
  sdk::ConfigResponse response = quorvel::testing::defaultConfigResponse();
  response.set_status_code(code);
  return response;
}

std::string failureLine(const status& s) {
  return "login failed with code " + std::to_string(s.code) + ", error message \"" + s.message +
         "\", details \"" + s.details + "\"";
}

// The run state, as a refused reconnect names it (outside a run).
std::string runStateOf(Client& client) {
  status refused = client.Reconnect();
  EXPECT_EQ(refused.code, 1210);
  return refused.message.substr(refused.message.find('[') + 1,
                                refused.message.size() - refused.message.find('[') - 2);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class LoginTest : public quorvel::testing::BackendTest {
 protected:
  std::string remote() const { return backend.address(); }
};

TEST_F(LoginTest, SuccessfulLoginSendsWhatTheBackendExpectsAndKeepsTheResult) {
  LogCapture log;
  Client client(config());
  EXPECT_EQ(client.Login("alice", "secret", std::nullopt, {}), kSuccess);

  quorvel::testing::ReceivedRequests received = backend.received();
  EXPECT_EQ(received.serviceDescCalls, 1);
  ASSERT_EQ(received.auth.size(), 1u);
  const sdk::AuthRequest& auth = received.auth[0];
  EXPECT_EQ(auth.identifier(), "alice");
  EXPECT_EQ(auth.token(), kSecretDigest);
  ASSERT_TRUE(auth.has_sdk_version());
  EXPECT_EQ(auth.sdk_version().major(), 0);
  EXPECT_EQ(auth.sdk_version().minor(), 0);
  EXPECT_EQ(auth.sdk_version().patch(), 1);
  EXPECT_EQ(auth.sdk_version().wrapper(), "raw");
  ASSERT_TRUE(auth.has_platform());
  EXPECT_EQ(auth.platform().type(), sdk::LINUX);
  EXPECT_EQ(auth.platform().arch(), sdk::AMD64);
  EXPECT_EQ(auth.platform().hardwareinfo(), "");
  EXPECT_FALSE(auth.has_totp_auth());
  EXPECT_FALSE(auth.has_extra_arg());
  ASSERT_EQ(received.config.size(), 1u);
  EXPECT_EQ(received.config[0].client_token().trusted_token(), "trusted-token-1");
  EXPECT_TRUE(received.goodbye.empty());

  EXPECT_THAT(log.messages(),
              ElementsAre("create vpn client with config [remote: " + remote() + "]",
                          "fetch service info from " + remote(), "auth type <DEFAULT>, totp enabled <false>",
                          std::string("login request id <alice>, hashed token <") + kSecretDigestDigest +
                              ">, extra argc <0>, totp token <not_enabled>, rpc timeout <5000>",
                          "require vpn configs",
                          "SDK authentication succeed, user <alice>, service group <staff>, account "
                          "exp seconds 86400, password exp seconds 3600",
                          "available servers <vpn1.quorvel.test 1194 udp>"));
  for (const auto& entry : log.entries()) EXPECT_EQ(entry.level, "info") << entry.message;

  quorvel::UserSummary user = client.GetUserDesc();
  EXPECT_EQ(user.serviceGroup, "staff");
  EXPECT_EQ(user.accountExpiredAfterSeconds, 86400);
  EXPECT_EQ(user.passwordExpiredAfterSeconds, 3600);
  EXPECT_EQ(runStateOf(client), "login_done");
}

TEST_F(LoginTest, OnlyTheDefaultAuthTypeSendsTheTokenDigest) {
  struct Case {
    int authType;
    std::string name;
  };
  for (const Case& c : {Case{sdk::KOLVSSO, "KOLVSSO"}, Case{sdk::ZT, "ZT"}, Case{7, ""}}) {
    SCOPED_TRACE(c.authType);
    backend.answerGetServiceDesc(Answer<sdk::ServiceDesc>::replying(serviceDesc(c.authType, false)));
    LogCapture log;
    Client client(config());
    EXPECT_EQ(client.Login("alice", "secret", std::nullopt, {}), kSuccess);
    EXPECT_EQ(backend.received().auth.back().token(), "secret");
    std::vector<std::string> messages = log.messages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[2], "auth type <" + c.name + ">, totp enabled <false>");
    EXPECT_THAT(messages[3], HasSubstr(std::string("hashed token <") + kSecretDigest + ">"));
  }
}

TEST_F(LoginTest, TotpCodeIsSentWhenGivenAndRequiredWhenTheBackendAsks) {
  struct Case {
    bool required;
    std::optional<std::string> code;
    int32_t expectedCode;
    std::string logField;
  };
  const Case cases[] = {
      {true, std::nullopt, 1211, ""}, {true, "123456", 0, "hidden"},           {true, "", 0, "hidden"},
      {false, "654321", 0, "hidden"}, {false, std::nullopt, 0, "not_enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "required " << c.required << ", code " << c.code.value_or("(none)"));
    backend.answerGetServiceDesc(Answer<sdk::ServiceDesc>::replying(serviceDesc(sdk::DEFAULT, c.required)));
    size_t authCalls = backend.received().auth.size();
    LogCapture log;
    Client client(config());
    status result = client.Login("alice", "secret", c.code, {});
    std::vector<sdk::AuthRequest> auth = backend.received().auth;
    if (c.expectedCode == 1211) {
      EXPECT_EQ(result, status(1211, "need TOTP token", ""));
      EXPECT_EQ(auth.size(), authCalls) << "SDKAuth must not be called";
      continue;
    }
    EXPECT_EQ(result, kSuccess);
    ASSERT_EQ(auth.size(), authCalls + 1);
    EXPECT_EQ(auth.back().has_totp_auth(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(auth.back().totp_auth().code(), *c.code);
    }
    EXPECT_THAT(log.messages(), testing::Contains(HasSubstr("totp token <" + c.logField + ">")));
    if (c.code && !c.code->empty()) {
      EXPECT_THAT(log.text(), Not(HasSubstr(*c.code)));
    }
  }
}

TEST_F(LoginTest, AtMostFiveExtraArgumentsAreSent) {
  Client client(config());
  LogCapture log;
  ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {"a1", "a2", "a3", "a4", "a5", "a6", "a7"}),
            kSuccess);
  sdk::AuthRequest sent = backend.received().auth.back();
  ASSERT_TRUE(sent.has_extra_arg());
  EXPECT_EQ(sent.extra_arg().arg1(), "a1");
  EXPECT_EQ(sent.extra_arg().arg2(), "a2");
  EXPECT_EQ(sent.extra_arg().arg3(), "a3");
  EXPECT_EQ(sent.extra_arg().arg4(), "a4");
  EXPECT_EQ(sent.extra_arg().arg5(), "a5");
  EXPECT_THAT(log.messages(), testing::Contains(HasSubstr("extra argc <7>")));

  ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {"only", "two"}), kSuccess);
  sent = backend.received().auth.back();
  ASSERT_TRUE(sent.has_extra_arg());
  EXPECT_EQ(sent.extra_arg().arg1(), "only");
  EXPECT_EQ(sent.extra_arg().arg2(), "two");
  EXPECT_EQ(sent.extra_arg().arg3(), "");
}

// Every failure of the chain: its status, its one failure line, nothing kept.
TEST_F(LoginTest, EachFailureIsReportedWithItsStatus) {
  using Script = std::function<void(quorvel::testing::TestBackend&)>;
  struct Case {
    std::string what;
    std::string identifier;
    std::string token;
    Script script;
    status expected;
    int serviceDescCalls;  // how far the chain got
    int authCalls;
    int configCalls;
  };
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "backend down", "down-details");
  const grpc::Status denied(grpc::StatusCode::PERMISSION_DENIED, "not you", "");
  const Script none = [](auto&) {};
  const std::vector<Case> cases = {
      {"no identifier, no token", "", "", none, status(1202, "missing auth token", ""), 0, 0, 0},
      {"no token", "alice", "", none, status(1202, "missing auth token", ""), 0, 0, 0},
      {"no identifier", "", "secret", none, status(1202, "missing user identifier", ""), 0, 0, 0},
      {"GetServiceDesc fails", "alice", "secret",
       [&](auto& b) { b.answerGetServiceDesc(Answer<sdk::ServiceDesc>::failing(unavailable)); },
       status(1201, "backend down", "down-details"), 1, 0, 0},
      {"TOTP required", "alice", "secret",
       [](auto& b) { b.answerGetServiceDesc(Answer<sdk::ServiceDesc>::replying(serviceDesc(0, true))); },
       status(1211, "need TOTP token", ""), 1, 0, 0},
      {"SDKAuth fails", "alice", "secret",
       [&](auto& b) { b.answerSDKAuth(Answer<sdk::AuthResult>::failing(denied)); },
       status(1202, "not you", ""), 1, 1, 0},
      {"refused without info", "alice", "secret",
       [](auto& b) { b.answerSDKAuth(Answer<sdk::AuthResult>::replying(authResult(1310, ""))); },
       status(1310, "wrong user or password", ""), 1, 1, 0},
      {"refused with info", "alice", "secret",
       [](auto& b) { b.answerSDKAuth(Answer<sdk::AuthResult>::replying(authResult(1310, "try again"))); },
       status(1310, "try again", ""), 1, 1, 0},
      {"refused with an unlisted code", "alice", "secret",
       [](auto& b) { b.answerSDKAuth(Answer<sdk::AuthResult>::replying(authResult(1350, ""))); },
       status(1350, "unknown code [1350]", ""), 1, 1, 0},
      {"auth reply without a result code", "alice", "secret",
       [](auto& b) { b.answerSDKAuth(Answer<sdk::AuthResult>::replying(sdk::AuthResult())); },
       status(1202, "backend sent no result code", ""), 1, 1, 0},
      {"RequireConfig fails", "alice", "secret",
       [&](auto& b) { b.answerRequireConfig(Answer<sdk::ConfigResponse>::failing(unavailable)); },
       status(1203, "backend down", "down-details"), 1, 1, 1},
      {"configuration refused", "alice", "secret",
       [](auto& b) { b.answerRequireConfig(Answer<sdk::ConfigResponse>::replying(configResponse(1314))); },
       status(1314, "bad config", ""), 1, 1, 1},
      {"config reply without a result code", "alice", "secret",
       [](auto& b) { b.answerRequireConfig(Answer<sdk::ConfigResponse>::replying(sdk::ConfigResponse())); },
       status(1203, "backend sent no result code", ""), 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quorvel::testing::TestBackend fresh;
    quorvel::testing::ScopedSettings settings(
        quorvel::testing::writeSettings(fresh.pki(), fresh.pki().serverName));
    c.script(fresh);
    quorvel::ClientConfig cfg;
    cfg.remote = fresh.address();
    Client client(cfg);
    LogCapture log;
    EXPECT_EQ(client.Login(c.identifier, c.token, std::nullopt, {}), c.expected);

    quorvel::testing::ReceivedRequests received = fresh.received();
    EXPECT_EQ(received.serviceDescCalls, c.serviceDescCalls);
    EXPECT_EQ(static_cast<int>(received.auth.size()), c.authCalls);
    EXPECT_EQ(static_cast<int>(received.config.size()), c.configCalls);
    std::vector<std::string> messages = log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), failureLine(c.expected));
    EXPECT_THAT(messages, Not(testing::Contains(HasSubstr("SDK authentication succeed"))));
    EXPECT_EQ(client.GetUserDesc().serviceGroup, "");
    EXPECT_EQ(runStateOf(client), "void");
  }
}

TEST_F(LoginTest, AFailedLoginKeepsTheEarlierResult) {
  Client client(config());
  ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {}), kSuccess);
  backend.answerSDKAuth(Answer<sdk::AuthResult>::replying(authResult(1312, "")));
  EXPECT_EQ(client.Login("alice", "secret", std::nullopt, {}), status(1312, "account suspended", ""));
  EXPECT_EQ(runStateOf(client), "void");
  EXPECT_EQ(client.GetUserDesc().serviceGroup, "staff");
  EXPECT_EQ(client.GetUserDesc().accountExpiredAfterSeconds, 86400);

  sdk::AuthResult other = authResult(1300, "");
  other.mutable_user_desc()->set_service_group("guests");
  other.mutable_user_desc()->set_account_expired_after_seconds(5);
  other.mutable_user_desc()->set_password_expired_after_seconds(-1);
  backend.answerSDKAuth(Answer<sdk::AuthResult>::replying(other));
  ASSERT_EQ(client.Login("bob", "secret", std::nullopt, {}), kSuccess);
  quorvel::UserSummary user = client.GetUserDesc();
  EXPECT_EQ(user.serviceGroup, "guests");
  EXPECT_EQ(user.accountExpiredAfterSeconds, 5);
  EXPECT_EQ(user.passwordExpiredAfterSeconds, -1);
}

TEST_F(LoginTest, ALoginWithoutUserDescriptionKeepsAnEmptyOne) {
  sdk::AuthResult bare = authResult(1300, "");
  bare.clear_user_desc();
  backend.answerSDKAuth(Answer<sdk::AuthResult>::replying(bare));
  Client client(config());
  LogCapture log;
  ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {}), kSuccess);
  quorvel::UserSummary user = client.GetUserDesc();
  EXPECT_EQ(user.serviceGroup, "");
  EXPECT_EQ(user.accountExpiredAfterSeconds, 0);
  EXPECT_EQ(user.passwordExpiredAfterSeconds, 0);
  EXPECT_THAT(log.messages(),
              testing::Contains("SDK authentication succeed, user <alice>, service group <>, account "
                                "exp seconds 0, password exp seconds 0"));
}

TEST_F(LoginTest, AvailableServersLineListsTheServersInOrder) {
  sdk::ConfigResponse three = configResponse(1300);
  three.mutable_config()->clear_server();
  for (const char* server : {"a.test 1194 udp", "b.test", "c.test 443 tcp"}) {
    three.mutable_config()->add_server(server);
  }
  sdk::ConfigResponse noServers = configResponse(1300);
  noServers.mutable_config()->clear_server();
  sdk::ConfigResponse noConfig;
  noConfig.set_status_code(1300);

  struct Case {
    sdk::ConfigResponse reply;
    std::string line;
  };
  for (const Case& c : {Case{three, "available servers <a.test 1194 udp, b.test, c.test 443 tcp>"},
                        Case{noServers, "available servers <>"}, Case{noConfig, "available servers <>"}}) {
    SCOPED_TRACE(c.line);
    backend.answerRequireConfig(Answer<sdk::ConfigResponse>::replying(c.reply));
    Client client(config());
    LogCapture log;
    ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {}), kSuccess);
    EXPECT_EQ(log.messages().back(), c.line);
  }
}

TEST_F(LoginTest, PausesTwiceAlsoWhenTheFirstCallFails) {
  backend.answerGetServiceDesc(
      Answer<sdk::ServiceDesc>::failing(grpc::Status(grpc::StatusCode::UNAVAILABLE, "backend down")));
  quorvel::ClientConfig cfg = config();
  cfg.delaySeconds = 1;
  Client client(cfg);
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Login("alice", "secret", std::nullopt, {}).code, 1201);
  EXPECT_GE(secondsSince(start), 2.0);
  EXPECT_THAT(log.messages(),
              ElementsAre("fetch service info from " + remote(), "delay executing 1 seconds",
                          "delay executing 1 seconds", failureLine(status(1201, "backend down", ""))));
}

TEST_F(LoginTest, PauseLinesSitBetweenTheSteps) {
  quorvel::ClientConfig cfg = config();
  cfg.delaySeconds = 1;
  Client client(cfg);
  LogCapture log;
  ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {}), kSuccess);
  std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_THAT(messages[1], HasSubstr("auth type <"));
  EXPECT_EQ(messages[2], "delay executing 1 seconds");
  EXPECT_THAT(messages[3], HasSubstr("login request id <alice>"));
  EXPECT_EQ(messages[4], "delay executing 1 seconds");
  EXPECT_EQ(messages[5], "require vpn configs");
}

TEST_F(LoginTest, NoPauseWithoutDelayAndNoneForCountsBeyondTheSignedRange) {
  struct Case {
    uint64_t seconds;
    int pauseLines;
  };
  for (const Case& c : {Case{0, 0}, Case{uint64_t{1} << 63, 2}, Case{~uint64_t{0}, 2}}) {
    SCOPED_TRACE(c.seconds);
    quorvel::ClientConfig cfg = config();
    cfg.delaySeconds = c.seconds;
    Client client(cfg);
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {}), kSuccess);
    EXPECT_LT(secondsSince(start), 30.0);
    std::string line = "delay executing " + std::to_string(c.seconds) + " seconds";
    std::vector<std::string> messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), c.pauseLines);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("delay executing"); }),
              c.pauseLines);
  }
}

TEST_F(LoginTest, ServiceDescriptionCallEndsAtItsDeadline) {
  backend.answerGetServiceDesc(Answer<sdk::ServiceDesc>::hanging());
  Client client(config());
  auto start = std::chrono::steady_clock::now();
  status result = client.Login("alice", "secret", std::nullopt, {});
  double elapsed = secondsSince(start);
  EXPECT_EQ(result.code, 1201);
  EXPECT_EQ(result.message, "Deadline Exceeded");
  EXPECT_GE(elapsed, 4.9);
  EXPECT_LT(elapsed, 15.0);
}

TEST_F(LoginTest, ConfigurationCallEndsAfterThreeSeconds) {
  backend.answerRequireConfig(
      Answer<sdk::ConfigResponse>::replying(configResponse(1300), std::chrono::seconds(20)));
  Client client(config());
  auto start = std::chrono::steady_clock::now();
  status result = client.Login("alice", "secret", std::nullopt, {});
  double elapsed = secondsSince(start);
  EXPECT_EQ(result.code, 1203);
  EXPECT_EQ(result.message, "Deadline Exceeded");
  EXPECT_GE(elapsed, 2.9);
  EXPECT_LT(elapsed, 10.0);
}

}  // namespace
