// The bridge under several requests at once: one connection carrying many,
// many connections served side by side, and calls that hang.

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_fixture.h"

namespace ostrel::testing {
namespace {

TEST_F(OstrelBridgeTest, AConnectionCarriesRequestsOneAfterAnother) {
  RawConnection connection("127.0.0.1", port_);
  // Sent in one go; answered in order.
  std::string pipeline;
  for (int i = 0; i < 5; ++i) pipeline += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  connection.Send(pipeline);
  for (int i = 0; i < 5; ++i) {
    const auto reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, R"({"code":200,"message":"p)" + std::to_string(i) + R"(","body":""})");
  }
  // And one at a time, with a failure in between.
  for (const std::string target : {"/x/none", "/q"}) {
    connection.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(connection.ReadReply()->status, 200);
  }
  EXPECT_EQ(echo_.received().size(), 7u);
}

TEST_F(OstrelBridgeTest, ConnectionsAreServedAtTheSameTime) {
  // Each call waits at the server until all of them have arrived, which only
  // happens when the bridge forwards the connections concurrently.
  constexpr int kConnections = 8;
  const std::string path = "/x/together/" + std::to_string(kConnections);
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kConnections; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i, &path] {
      return Send("POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
    }));
  }
  for (int i = 0; i < kConnections; ++i) {
    const HttpReply reply = replies[i].get();
    EXPECT_EQ(reply.body,
              R"({"code":200,"message":")" + path.substr(1) + R"(","body":")" + std::to_string(i) + R"("})");
  }

  // Every request's log lines are whole lines.
  const std::vector<std::string> log = RequestLog();
  EXPECT_EQ(log.size(), 2u * kConnections);
  for (const std::string& line : log) {
    EXPECT_TRUE(line.starts_with("url: " + path.substr(1) + ",") || line.starts_with("resp : {")) << line;
  }
}

TEST_F(OstrelBridgeTest, EveryCallHasAConnectionOfItsOwnClosedWhenItIsDone) {
  // The calls wait at the server until a fourth one comes.
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(std::async(std::launch::async,
                                 [this] { return Send("GET /x/together/4 HTTP/1.1\r\nHost: h\r\n\r\n"); }));
  }
  const auto eventually_connections = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bridge_->ConnectionsOn(echo_.port()) != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return bridge_->ConnectionsOn(echo_.port());
  };
  EXPECT_EQ(eventually_connections(3), 3);
  Send("GET /x/together/4 HTTP/1.1\r\nHost: h\r\n\r\n");
  for (auto& reply : replies)
    EXPECT_EQ(reply.get().body, R"({"code":200,"message":"x/together/4","body":""})");
  // Nothing is kept open between requests, not even by the RPC library.
  EXPECT_EQ(eventually_connections(0), 0);
}

TEST_F(OstrelBridgeTest, AClientThatLeavesDoesNotDisturbTheOthers) {
  {
    RawConnection leaving("127.0.0.1", port_);
    leaving.Send("GET /x/delay/300 HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  const HttpReply reply = Send("GET /still-here HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(reply.body, R"({"code":200,"message":"still-here","body":""})");
  // The abandoned call still runs to its end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (RequestLog().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(RequestLog().size(), 4u);
}

TEST_F(OstrelBridgeTest, HungCallsHoldNoThreadAndNeverKeepANewRequestWaiting) {
  constexpr int kHung = 200;
  const std::string get = "GET /served HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string served = R"({"code":200,"message":"served","body":""})";
  EXPECT_EQ(Send(get).body, served);  // the RPC library's threads are up
  const int own_threads = bridge_->OwnThreads();
  const int threads = bridge_->Threads();

  std::vector<std::unique_ptr<RawConnection>> hung;
  for (int i = 0; i < kHung; ++i) {
    hung.push_back(std::make_unique<RawConnection>("127.0.0.1", port_));
    hung.back()->Send("GET /x/hang HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(echo_.WaitForHanging(kHung)) << echo_.Hanging() << " of the calls came";
  // A new request is served while every hung call is still open.
  EXPECT_EQ(Send(get).body, served);
  EXPECT_EQ(echo_.Hanging(), kHung);
  for (const auto& connection : hung) EXPECT_TRUE(connection->NothingYet());
  // The bridge started no thread for them, and the library's threads are
  // a pool of their own, not one per call.
  EXPECT_EQ(bridge_->OwnThreads(), own_threads);
  EXPECT_LT(bridge_->Threads(), threads + kHung / 2);

  // Nothing gave up on them: once the server answers, so does the bridge,
  // and each call's connection is closed when its call is done.
  echo_.ReleaseHanging();
  for (const auto& connection : hung) {
    const auto reply = connection->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, R"({"code":200,"message":"x/hang","body":""})");
  }
  EXPECT_TRUE(Eventually([&] { return bridge_->ConnectionsOn(echo_.port()) == 0; }))
      << bridge_->ConnectionsOn(echo_.port()) << " connections to the server are left";
}

}  // namespace
}  // namespace ostrel::testing
