// Clients that try to wear the bridge down: heads sent by halves and crowds
// of idle connections under a low descriptor limit. The real program against
// a real Echo server, over loopback.

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_fixture.h"

namespace ostrel::testing {
namespace {

const std::string kGet = "GET /served HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kServed = R"({"code":200,"message":"served","body":""})";

// Polls `done` until it holds; false if it never does within a limit far
// beyond any wait the bridge is expected to take.
template <class Condition>
bool Eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class OstrelHostileClientTest : public OstrelBridgeTest {
 protected:
  void SetUp() override { StartBridge(echo_.address(), ShortHeadTimeoutBridgePath()); }
};

TEST_F(OstrelHostileClientTest, HeadsThatDoNotArriveInTimeAreClosedWithoutAReply) {
  const std::string partial[] = {
      "",                                   // connects and says nothing
      "GET /slow HT",                       // half a request line
      "GET /slow HTTP/1.1\r\nHost: h\r\n",  // every field but the blank line
  };
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (const std::string& bytes : partial) {
    slow.push_back(std::make_unique<RawConnection>("127.0.0.1", port_));
    if (!bytes.empty()) slow.back()->Send(bytes);
  }
  // A connection that is done with its request waits for the next head
  // under the same limit.
  RawConnection kept("127.0.0.1", port_);
  kept.Send(kGet);
  EXPECT_EQ(kept.ReadReply()->body, kServed);

  for (const auto& connection : slow) EXPECT_TRUE(connection->PeerClosed(std::chrono::seconds(30)));
  EXPECT_TRUE(kept.PeerClosed(std::chrono::seconds(30)));
  EXPECT_EQ(RequestLog(), (std::vector<std::string>{"url: served,", "resp : " + kServed}));
  EXPECT_EQ(Send(kGet).body, kServed);
}

TEST_F(OstrelHostileClientTest, TheTimeLimitIsTheHeadsAloneNotTheBodysOrTheCalls) {
  RawConnection connection("127.0.0.1", port_);
  connection.Send("POST /late HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(3 * kShortHeadTimeout);
  connection.Send("cd");
  EXPECT_EQ(connection.ReadReply()->body, R"({"code":200,"message":"late","body":"abcd"})");

  const std::string slow_call = "x/delay/" + std::to_string((3 * kShortHeadTimeout).count());
  EXPECT_EQ(Send("GET /" + slow_call + " HTTP/1.1\r\nHost: h\r\n\r\n").body,
            R"({"code":200,"message":")" + slow_call + R"(","body":""})");
}

TEST_F(OstrelBridgeTest, IdleConnectionsHoldNoThreadAndNeverKeepANewRequestWaiting) {
  constexpr int kIdle = 300;
  constexpr unsigned long kSoftLimit = 64;  // what a service manager may start it with
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2 * kIdle + 100) GTEST_SKIP() << "the hard descriptor limit is too low for this test";
  // This process holds the client ends.
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  StartBridge(echo_.address(), BridgePath(), kSoftLimit);
  EXPECT_EQ(Send(kGet).body, kServed);  // the RPC library's own threads are up
  const int threads = bridge_->Threads();

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>("127.0.0.1", port_));
    if (i % 2) idle.back()->Send("GET /never-finished HTTP/1.1\r\n");
  }
  // Accepted, every one of them, far beyond the limit the bridge was given.
  ASSERT_TRUE(Eventually([&] { return bridge_->ConnectionsOn(port_) >= kIdle; }))
      << bridge_->ConnectionsOn(port_) << " connections accepted";
  EXPECT_LT(bridge_->Threads(), threads + 8);
  EXPECT_EQ(Send(kGet).body, kServed);
}

}  // namespace
}  // namespace ostrel::testing
