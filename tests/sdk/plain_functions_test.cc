// The plain functions over the process-wide client, with the test backend
// and the engine's scripted driver.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "cannot_run_here.h"
#include "quorvel/quorvel.h"
#include "sdk_fixture.h"
#include "tunnel_fixture.h"

namespace {

namespace sdk = quorvel::rpc::sdk;
using openvpn::engine::Counter;
using openvpn::engine::EventType;
using openvpn::engine::ScopedScript;
using openvpn::engine::Script;
using quorvel::testing::Background;
using quorvel::testing::eventually;
using namespace std::chrono_literals;

constexpr char kFill = '#';

std::string text(const std::vector<char>& buf) { return std::string(buf.data()); }

bool untouched(const std::vector<char>& buf) {
  return std::all_of(buf.begin(), buf.end(), [](char c) { return c == kFill; });
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PlainFunctionsTest : public quorvel::testing::BackendTest {
 protected:
  int login(const char* totp = nullptr) {
    return QuorvelLogin(backend.address().c_str(), "alice", "secret", totp);
  }
  Background<int> waitInBackground() {
    return Background<int>([] { return Wait(); }, [] { Stop(); });
  }
  std::vector<char> buf = std::vector<char>(4096, kFill);
};

TEST_F(PlainFunctionsTest, AnUnwritableLogFailsTheLoginAndTheNextOneTriesAgain) {
  if (spdlog::get("quorvel"))
    QUORVEL_CANNOT_RUN_HERE("needs a process without loggers (ctest runs each case alone)");
  namespace fs = std::filesystem;
  fs::path blocked = fs::path(quorvel::testing::workDir()) / "blocked";
  fs::create_directories(blocked / "sdk2.log");  // a directory where the log file would go
  fs::current_path(blocked);
  EXPECT_EQ(login(), 1208);
  EXPECT_EQ(Wait(), 1210) << "no client may have been made";
  fs::current_path(quorvel::testing::workDir());

  ScopedScript engine(Script().succeed());
  EXPECT_EQ(login(), 0);
  EXPECT_EQ(Wait(), 0);
}

TEST_F(PlainFunctionsTest, AHostDrivesTheWholeRun) {
  ScopedScript engine(
      Script()
          .ready()
          .counter(Counter::BYTES_OUT, 42)
          .connected(quorvel::testing::connectionInfo())
          .waitForStop()
          .onReconnect(
              Script().event(EventType::RECONNECTING).connected(quorvel::testing::connectionInfo())));
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(Connected(), 0);
  EXPECT_EQ(Reconnect(), 1210);

  auto run = waitInBackground();
  ASSERT_TRUE(eventually([&] { return engine.trace() && engine.trace()->awaitWaiting(10ms); }));
  EXPECT_EQ(Connected(), 1);
  ASSERT_EQ(GetCurrentState(buf.data(), static_cast<int32_t>(buf.size())), 0);
  EXPECT_EQ(text(buf), "CONNECTED");

  ASSERT_EQ(PrintVPNStatus(buf.data(), static_cast<int32_t>(buf.size())), 0);
  std::vector<std::string> stats = linesOf(text(buf));
  ASSERT_EQ(stats.size(), 76u);
  EXPECT_EQ(stats.front(), "AUTH_FAILED 0");
  EXPECT_EQ(stats.back(), "UDP_CONNECT_ERROR 0");
  EXPECT_TRUE(std::is_sorted(stats.begin(), stats.end()));
  EXPECT_NE(std::find(stats.begin(), stats.end(), "BYTES_OUT 42"), stats.end());

  ASSERT_EQ(GetTunnelInfo(buf.data(), static_cast<int32_t>(buf.size())), 0);
  EXPECT_EQ(text(buf),
            "clientIP 198.51.100.7\ndns1 \ndns2 \ngateway4 10.8.0.1\ngateway6 fd00:8::1\n"
            "serverHost vpn1.quorvel.test\nserverIP 192.0.2.10\nserverPort 1194\nserverProto UDPv4\n"
            "tunName tun0\nuser alice\nvpnIP4 10.8.0.6\nvpnIP6 fd00:8::6\n");

  EXPECT_EQ(Reconnect(), 0);
  ASSERT_TRUE(eventually([&] { return engine.trace()->reconnectRequests().size() == 1; }));
  EXPECT_EQ(Stop(), 0);
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(run.result(), 0);

  EXPECT_EQ(Connected(), 0);
  std::fill(buf.begin(), buf.end(), kFill);
  ASSERT_EQ(PrintVPNStatus(buf.data(), 1), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], kFill);
  ASSERT_EQ(GetCurrentState(buf.data(), 100), 0);
  EXPECT_EQ(text(buf), "DISCONNECTED");
  // A client runs once; the next run needs a new login.
  EXPECT_EQ(Wait(), 1210);
}

TEST_F(PlainFunctionsTest, TextsFollowTheBufferRule) {
  ScopedScript engine(Script().succeed());
  ASSERT_EQ(login(), 0);

  EXPECT_EQ(GetCurrentState(buf.data(), 9), 1209);
  EXPECT_TRUE(untouched(buf));
  ASSERT_EQ(GetCurrentState(buf.data(), 10), 0);
  EXPECT_EQ(std::memcmp(buf.data(), "undefined\0", 10), 0);
  EXPECT_EQ(buf[10], kFill);

  std::fill(buf.begin(), buf.end(), kFill);
  for (int32_t size : {0, -1, INT32_MIN}) {
    EXPECT_EQ(PrintVPNStatus(buf.data(), size), 1209) << size;
    EXPECT_EQ(GetCurrentState(buf.data(), size), 1209) << size;
    EXPECT_EQ(GetTunnelInfo(buf.data(), size), 1209) << size;
  }
  EXPECT_TRUE(untouched(buf));

  EXPECT_EQ(GetTunnelInfo(buf.data(), 120), 1209);
  EXPECT_TRUE(untouched(buf));
  ASSERT_EQ(GetTunnelInfo(buf.data(), 121), 0);
  EXPECT_EQ(std::strlen(buf.data()), 120u);
  EXPECT_TRUE(text(buf).starts_with("clientIP \n"));
  EXPECT_TRUE(text(buf).ends_with("vpnIP6 \n"));
}

TEST_F(PlainFunctionsTest, EveryLoginMakesANewClient) {
  ScopedScript engine(Script().ready().event(EventType::CONNECTING).succeed());
  ASSERT_EQ(login(), 0);
  ASSERT_EQ(Wait(), 0);
  ASSERT_EQ(GetCurrentState(buf.data(), 100), 0);
  EXPECT_EQ(text(buf), "CONNECTING");

  EXPECT_EQ(QuorvelLogin(backend.address().c_str(), "alice", "", nullptr), 1202);
  ASSERT_EQ(GetCurrentState(buf.data(), 100), 0);
  EXPECT_EQ(text(buf), "undefined");
  EXPECT_EQ(Wait(), 1210);
  EXPECT_EQ(QuorvelLogin(backend.address().c_str(), "", "secret", nullptr), 1202);

  ASSERT_EQ(login(), 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(engine.clientCount(), 4u);
}

TEST_F(PlainFunctionsTest, AStopBeforeWaitEndsThatLoginsRunBeforeItBegins) {
  ScopedScript engine(Script().ready().connected(quorvel::testing::connectionInfo()).waitForStop());
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_FALSE(engine.trace(0)->started()) << "no tunnel";
  EXPECT_EQ(Wait(), 1210);

  // The next login's client runs its tunnel.
  ASSERT_EQ(login(), 0);
  auto run = waitInBackground();
  ASSERT_TRUE(eventually([&] { return Connected() == 1; }));
  EXPECT_EQ(Stop(), 0);
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(run.result(), 0);
  EXPECT_EQ(engine.trace(1)->stopRequests(), 1);
}

TEST_F(PlainFunctionsTest, ANullTotpIsNoCodeAndAnEmptyOneIsACode) {
  sdk::ServiceDesc desc;
  desc.set_totp_enabled(true);
  backend.answerGetServiceDesc(quorvel::testing::Answer<sdk::ServiceDesc>::replying(desc));
  ScopedScript engine(Script().succeed());
  EXPECT_EQ(login(nullptr), 1211);
  EXPECT_EQ(login(""), 0);
  ASSERT_FALSE(backend.received().auth.empty());
  EXPECT_TRUE(backend.received().auth.back().has_totp_auth());
  EXPECT_EQ(backend.received().auth.back().totp_auth().code(), "");
}

TEST_F(PlainFunctionsTest, AClientThatCannotBeMadeLeavesThePreviousOne) {
  ScopedScript engine(Script().succeed());
  ASSERT_EQ(login(), 0);
  {
    quorvel::testing::ScopedSettings missing(
        (std::filesystem::path(quorvel::testing::workDir()) / "missing.conf").string());
    EXPECT_EQ(login(), 1208);
  }
  // The previous client, logged in, is still the process-wide one: it runs.
  EXPECT_EQ(Wait(), 0);
  EXPECT_TRUE(engine.trace(0)->finished());
  ASSERT_EQ(engine.clientCount(), 2u);  // the one that failed got no further than its engine
  EXPECT_FALSE(engine.trace(1)->started());
}

TEST_F(PlainFunctionsTest, NoExceptionCrossesTheBoundary) {
  // The engine lets an exception of no standard kind through the run.
  ScopedScript engine(Script().ready().raise(42));
  ASSERT_EQ(login(), 0);
  EXPECT_EQ(Wait(), 1208);
}

}  // namespace
