// The SDK's loggers and sinks, and what its lines show.
#include "logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>

#include "cannot_run_here.h"
#include "quorvel/client.h"
#include "sdk_fixture.h"

namespace {

namespace sdk = quorvel::rpc::sdk;
using quorvel::Client;
using quorvel::status;
using quorvel::testing::Answer;
using quorvel::testing::LogCapture;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const status kSuccess(0, "success", "");

class LoggingTest : public quorvel::testing::BackendTest {
 protected:
  // Loggers are process-wide: leave them as the SDK sets them up.
  void TearDown() override {
    // Only the level is reset, and only if the logger exists; the debug test raises it.
    if (auto logger = spdlog::get("quorvel")) logger->set_level(spdlog::level::info);
  }
};

TEST_F(LoggingTest, AnExistingLogIsAppendedTo) {
  // The check needs the first client of the process to create the loggers, so the test is skipped
  // when they are already registered.
  if (spdlog::get("quorvel"))
    QUORVEL_CANNOT_RUN_HERE("needs a process without loggers (ctest runs each case alone)");
  {
    // The file is written and closed in its own scope before the client is built, so the client
    // finds it with content already in it.
    std::ofstream earlier("sdk2.log", std::ios::binary);
    earlier << "an earlier run\n";
  }
  Client client(config());
  std::string text = [] {
    // Every logger is flushed first because the flush level is off, so written lines could still
    // sit in a buffer.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::ifstream in("sdk2.log", std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }();
  // The earlier content still leads the file, which shows the log was opened for appending, not
  // truncated.
  EXPECT_TRUE(text.starts_with("an earlier run\n")) << text;
  EXPECT_THAT(text, HasSubstr("create vpn client with config [remote: " + backend.address() + "]"));
}

TEST_F(LoggingTest, EntriesFollowThePatternAndClientsShareTheLoggers) {
  LogCapture log;
  Client first(config());
  auto sdkLogger = spdlog::get("quorvel");
  auto engineLogger = spdlog::get("core");
  ASSERT_TRUE(sdkLogger && engineLogger);
  Client second(config());
  // Pointer equality shows the second client reused the registered loggers instead of creating new
  // ones.
  EXPECT_EQ(spdlog::get("quorvel"), sdkLogger);
  EXPECT_EQ(spdlog::get("core"), engineLogger);

  const auto& sinks = sdkLogger->sinks();
  // The colour console sink comes first and the file sink second; the engine logger holds the very
  // same sink list.
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(sinks[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::basic_file_sink_mt>(sinks[1]), nullptr);
  EXPECT_EQ(engineLogger->sinks(), sinks);
  EXPECT_EQ(engineLogger->level(), spdlog::level::info);
  EXPECT_EQ(sdkLogger->flush_level(), spdlog::level::off);

  // Every line is one entry in the pattern the log reader parses.
  ASSERT_EQ(log.rawLines().size(), 2u);
  // Two clients were built, so there are two creation entries, one per constructor.
  std::vector<quorvel::testing::LogLine> entries = log.entries("");
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.logger, "quorvel");
    EXPECT_EQ(entry.level, "info");
    EXPECT_EQ(entry.message, "create vpn client with config [remote: " + backend.address() + "]");
  }
}

TEST_F(LoggingTest, TheDebugLineShowsOnlyAtDebugLevel) {
  quorvel::ClientConfig cfg = config();
  // The client gets its own TLS block, with its own target name.
  cfg.tls = quorvel::testing::tlsFor(backend.pki());
  cfg.tls->targetNameOverride = backend.pki().serverName;
  Client client(cfg);
  {
    LogCapture log;
    ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {}), kSuccess);
    // At info level the debug line is absent.
    EXPECT_THAT(log.text(), Not(HasSubstr("server override")));
  }
  spdlog::get("quorvel")->set_level(spdlog::level::debug);
  // The line names the installation's target name, whatever the client's
  // TLS block says.
  quorvel::testing::ScopedSettings other(quorvel::testing::writeSettings(backend.pki(), "installed.name"));
  // Login still succeeds through the client's TLS block. The debug line, however, names the
  // settings file's target name rather than the block's.
  LogCapture log;
  ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {}), kSuccess);
  std::vector<quorvel::testing::LogLine> entries = log.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].level, "debug");
  EXPECT_EQ(entries[0].message, "server override <installed.name>");
}

TEST_F(LoggingTest, DisableLoggingSilencesTheSdkLoggerForEveryLaterClient) {
  // Setting disableLogging on one client silences the "quorvel" logger for the rest of the
  // process. Only the first client's creation line appears, not those of `silent` or `later`, nor
  // later's login, while the "core" logger still records engine lines.
  LogCapture log;
  Client loud(config());
  quorvel::ClientConfig quiet = config();
  quiet.disableLogging = true;
  Client silent(quiet);
  Client later(config());
  ASSERT_EQ(later.Login("alice", "secret", std::nullopt, {}), kSuccess);
  // The trailing newline of an engine text is dropped, so the recorded message is "engine line".
  quorvel::logEngineLine("engine line\n");

  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"create vpn client with config [remote: " + backend.address() + "]"});
  EXPECT_EQ(log.messages("core"), std::vector<std::string>{"engine line"});
}

TEST_F(LoggingTest, EngineTextsAreWrittenUnchanged) {
  Client client(config());
  LogCapture log;
  // Braces would be read as format fields if the text were used as a format string; they must come
  // out exactly as written.
  quorvel::logEngineLine("braces {} and {0} stay\n");
  std::vector<std::string> lines = log.rawLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("] [core] [info] braces {} and {0} stay"));
  EXPECT_EQ(lines[1], "");
}

TEST_F(LoggingTest, NoSecretReachesTheLog) {
  const std::string token = "tok-SECRET-1";
  const std::string totp = "987654";
  Client client(config());
  LogCapture log;
  // Both auth types are tried with TOTP enabled, so the token and code are sent on each login
  // path.
  for (int authType : {sdk::DEFAULT, sdk::KOLVSSO}) {
    sdk::ServiceDesc desc;
    desc.set_auth_type(static_cast<sdk::AuthType>(authType));
    desc.set_totp_enabled(true);
    backend.answerGetServiceDesc(Answer<sdk::ServiceDesc>::replying(desc));
    ASSERT_EQ(client.Login("alice", token, totp, {}), kSuccess);
    // A failing call logs its failure line; it holds no secret either.
    backend.answerSDKAuth(Answer<sdk::AuthResult>::failing(grpc::Status(grpc::StatusCode::INTERNAL, "x")));
    EXPECT_EQ(client.Login("alice", token, totp, {}).code, 1202);
    // Restores a normal SDKAuth answer so the next round's first login succeeds again.
    backend.answerSDKAuth(Answer<sdk::AuthResult>::replying(quorvel::testing::defaultAuthResult()));
  }
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("login request id <alice>"));
  EXPECT_THAT(text, Not(HasSubstr(token)));
  EXPECT_THAT(text, Not(HasSubstr(totp)));
  EXPECT_THAT(text, Not(HasSubstr("trusted-token-1")));
  EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
  // The first line of the key's base64 body.
  const std::string& key = backend.pki().client.keyPem;
  // The 40 characters after the PEM header line are part of the key material itself, and they must
  // not appear either.
  std::string body = key.substr(key.find('\n') + 1, 40);
  EXPECT_THAT(text, Not(HasSubstr(body)));
}

}  // namespace
