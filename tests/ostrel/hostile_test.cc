// Clients that try to wear the bridge down: heads and bodies sent by halves
// or trickled, bodies that together pass the memory budget, and crowds of
// idle connections under a low descriptor limit. The real program against
// a real Echo server, over loopback; most of it built with limits a test
// can reach.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "cannot_run_here.h"

namespace ostrel::testing {
namespace {

const std::string kGet = "GET /served HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kServed = R"({"code":200,"message":"served","body":""})";

std::string PostHead(const std::string& target, std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class OstrelHostileClientTest : public OstrelBridgeTest {
 protected:
  void SetUp() override { StartBridge(echo_.address(), ShortLimitsBridgePath()); }

  // What the diagnostic page says request bodies hold of the budget.
  struct Memory {
    unsigned long long held = 0, peak = 0, budget = 0, waiting = 0;
  };
  Memory BodyMemory() {
    const std::string page = Send("GET /debug/requests HTTP/1.1\r\nHost: h\r\n\r\n").body;
    const auto at = page.find("Request bodies in memory: ");
    Memory m;
    if (at == std::string::npos ||
        std::sscanf(page.c_str() + at,
                    "Request bodies in memory: %llu bytes (at most %llu at once so far) of a budget of %llu; "
                    "%llu waiting",
                    &m.held, &m.peak, &m.budget, &m.waiting) != 4) {
      ADD_FAILURE() << "no account of request bodies on the page:\n" << page;
    }
    return m;
  }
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

TEST_F(OstrelHostileClientTest, ABodyHasTimeOfItsOwnAndTheCallHasNoLimit) {
  static_assert(3 * kShortHeadTimeout < kShortBodyTime);
  RawConnection connection("127.0.0.1", port_);
  connection.Send("POST /late HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(3 * kShortHeadTimeout);
  connection.Send("cd");
  EXPECT_EQ(connection.ReadReply()->body, R"({"code":200,"message":"late","body":"abcd"})");

  // Longer than a head or a body may take.
  const std::string slow_call = "x/delay/" + std::to_string((kShortBodyTime + kShortHeadTimeout).count());
  EXPECT_EQ(Send("GET /" + slow_call + " HTTP/1.1\r\nHost: h\r\n\r\n").body,
            R"({"code":200,"message":")" + slow_call + R"(","body":""})");
}

TEST_F(OstrelHostileClientTest, ATrickledBodyIsCutOffAndOneThatKeepsComingIsNot) {
  // A byte now and then, far below the rate, however the body is framed.
  const struct {
    std::string head, piece;
  } trickles[] = {
      {PostHead("/trickle", 1000000), "a"},
      {"POST /trickle HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\na\r\n"},
  };
  for (const auto& t : trickles) {
    SCOPED_TRACE(t.head);
    RawConnection connection("127.0.0.1", port_);
    connection.Send(t.head);
    // Only the bridge can end this: a client this slow sends for ever.
    const auto give_up = std::chrono::steady_clock::now() + 10 * kShortBodyTime;
    while (!connection.Readable(std::chrono::milliseconds(200))) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the body was never cut off";
      connection.Send(t.piece);
    }
    const auto reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "i/o timeout\n");
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(connection.PeerClosed());
  }
  EXPECT_TRUE(echo_.received().empty());
  EXPECT_EQ(RequestLog(),
            (std::vector<std::string>{"url: trickle,", "i/o timeout", "url: trickle,", "i/o timeout"}));

  // Twice the rate, for longer than the time a body has to begin with: each
  // byte buys time.
  constexpr std::size_t kPiece = kShortBodyRate;
  constexpr int kPieces = 8;
  static_assert(kPieces * std::chrono::milliseconds(500) > kShortBodyTime);
  RawConnection steady("127.0.0.1", port_);
  steady.Send(PostHead("/x/defaults", kPiece * kPieces));
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    steady.Send(std::string(kPiece, 's'));
  }
  const auto served = steady.ReadReply();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->body, R"({"code":0,"message":"","body":""})");
  ASSERT_EQ(echo_.received().size(), 1u);
  EXPECT_EQ(echo_.received()[0].body, std::string(kPiece * kPieces, 's'));
}

TEST_F(OstrelHostileClientTest, ABodyWaitsForMemoryAndGoesOnOnceAnEarlierOneIsSent) {
  // The first body holds most of the budget while its last byte is missing.
  const std::size_t first_size = kSmallBodyBudget * 3 / 4;
  const std::string first_body(first_size, 'f');
  RawConnection first("127.0.0.1", port_);
  first.Send(PostHead("/first", first_size) + first_body.substr(0, first_size - 1));
  ASSERT_TRUE(Eventually([&] { return BodyMemory().held >= first_size - 1; }));

  // The second would take the total past the budget: it is read up to the
  // budget, then waits, and is not forwarded.
  const std::string second_body(kSmallBodyBudget / 2, 's');
  RawConnection second("127.0.0.1", port_);
  second.Send(PostHead("/second", second_body.size()) + second_body);
  ASSERT_TRUE(Eventually([&] { return BodyMemory().waiting == 1; }));
  EXPECT_TRUE(echo_.received().empty());
  EXPECT_TRUE(second.NothingYet());

  // Once the first is whole and sent, its memory comes back.
  first.Send(first_body.substr(first_size - 1));
  EXPECT_EQ(first.ReadReply()->body, R"({"code":200,"message":"first","body":")" + first_body + R"("})");
  EXPECT_EQ(second.ReadReply()->body, R"({"code":200,"message":"second","body":")" + second_body + R"("})");
  const Memory after = BodyMemory();
  EXPECT_EQ(after.held, 0u);
  EXPECT_LE(after.peak, after.budget);
}

TEST_F(OstrelHostileClientTest, BodiesThatEachHoldPartOfTheBudgetDoNotWaitForEachOtherForEver) {
  // Two bodies, each read in part, together holding the whole budget.
  const std::size_t size = kSmallBodyBudget * 3 / 4;
  const std::string older_body(size, 'o'), younger_body(size, 'y');
  RawConnection older("127.0.0.1", port_);
  older.Send(PostHead("/older", size) + older_body.substr(0, size / 2));
  ASSERT_TRUE(Eventually([&] { return BodyMemory().held >= size / 2; }));
  RawConnection younger("127.0.0.1", port_);
  younger.Send(PostHead("/younger", size) + younger_body);
  ASSERT_TRUE(Eventually([&] { return BodyMemory().waiting == 1; }));
  // Now the older one needs more too: both wait, and waiting frees nothing,
  // so the older goes on past the budget, and the younger after it.
  older.Send(older_body.substr(size / 2));
  EXPECT_EQ(older.ReadReply()->body, R"({"code":200,"message":"older","body":")" + older_body + R"("})");
  EXPECT_EQ(younger.ReadReply()->body,
            R"({"code":200,"message":"younger","body":")" + younger_body + R"("})");
  const Memory after = BodyMemory();
  EXPECT_EQ(after.held, 0u);
  EXPECT_LE(after.peak, after.budget + size);

  // A body larger than the whole budget goes through when it is alone.
  const std::string large(2 * kSmallBodyBudget, 'l');
  EXPECT_EQ(Send(PostHead("/x/defaults", large.size()) + large).body, R"({"code":0,"message":"","body":""})");
  EXPECT_EQ(echo_.received().back().body, large);
}

TEST_F(OstrelHostileClientTest, ConcurrentBodiesBeyondTheBudgetAreAllForwardedWhileTheirCallsRun) {
  // Six bodies, three budgets' worth, sent at once. Their calls wait at the
  // server until all six have come, so each body's memory must come back
  // once it is sent, not when its call ends.
  constexpr int kBodies = 6;
  const std::size_t size = kSmallBodyBudget / 2;
  const std::string path = "/x/together/" + std::to_string(kBodies);
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kBodies; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      return Send(PostHead(path, size) + std::string(size, static_cast<char>('a' + i)));
    }));
  }
  for (int i = 0; i < kBodies; ++i) {
    EXPECT_EQ(replies[i].get().body, R"({"code":200,"message":")" + path.substr(1) + R"(","body":")" +
                                         std::string(size, static_cast<char>('a' + i)) + R"("})");
  }
  std::set<std::string> bodies;
  for (const auto& r : echo_.received()) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kBodies));
  const Memory after = BodyMemory();
  EXPECT_EQ(after.held, 0u);
  EXPECT_LE(after.peak, after.budget + size);
}

TEST_F(OstrelBridgeTest, IdleConnectionsHoldNoThreadAndNeverKeepANewRequestWaiting) {
  constexpr int kIdle = 300;
  constexpr unsigned long kSoftLimit = 64;  // what a service manager may start it with
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2 * kIdle + 100) {
    QUORVEL_CANNOT_RUN_HERE("the hard limit on open files, " << limit.rlim_max << ", is below "
                                                             << 2 * kIdle + 100);
  }
  // This process holds the client ends.
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  StartBridge(echo_.address(), BridgePath(), kSoftLimit);
  EXPECT_EQ(Send(kGet).body, kServed);
  const int own_threads = bridge_->OwnThreads();

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>("127.0.0.1", port_));
    if (i % 2) idle.back()->Send("GET /never-finished HTTP/1.1\r\n");
  }
  // Accepted, every one of them, far beyond the limit the bridge was given.
  ASSERT_TRUE(Eventually([&] { return bridge_->ConnectionsOn(port_) >= kIdle; }))
      << bridge_->ConnectionsOn(port_) << " connections accepted";
  EXPECT_EQ(bridge_->OwnThreads(), own_threads);
  EXPECT_EQ(Send(kGet).body, kServed);
}

}  // namespace
}  // namespace ostrel::testing
