// A host's threads at once: one runs the tunnel in Wait, others stop,
// reconnect and query it in loops. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quorvel/client.h"
#include "quorvel/quorvel.h"
#include "sdk_fixture.h"
#include "tunnel_fixture.h"

namespace {

using openvpn::engine::Counter;
using openvpn::engine::EventType;
using openvpn::engine::ScopedScript;
using openvpn::engine::Script;
using quorvel::testing::Background;
using quorvel::testing::eventually;
using namespace std::chrono_literals;

// The number of rounds per thread. The stop calls are placed relative to its midpoint, 100.
constexpr int kRounds = 200;

// The tunnel reports a connection and an event, then waits for a stop. The nested script is what
// runs on a reconnect, which gives thread 1's repeated Reconnect calls something to drive.
Script busyTunnel() {
  openvpn::ClientAPI::ConnectionInfo info = quorvel::testing::connectionInfo();
  return Script()
      .ready()
      .counter(Counter::BYTES_IN, 7)
      .connected(info)
      .event(EventType::INFO, "hello")
      .waitForStop()
      .onReconnect(Script().event(EventType::RECONNECTING).connected(info));
}

// Runs `work` on `count` threads at once and joins them.
void onThreads(int count, const std::function<void(int)>& work) {
  // All threads are started before any is joined, so their work overlaps.
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(work, i);
  for (std::thread& t : threads) t.join();
}

class HostThreadsTest : public quorvel::testing::BackendTest {};

TEST_F(HostThreadsTest, ClassInterface) {
  ScopedScript engine(busyTunnel());
  quorvel::Client client(config());
  ASSERT_EQ(client.Login("alice", "secret", std::nullopt, {}).code, 0);
  // Wait blocks on its own thread for the whole test; the second lambda calls Logout.
  Background<quorvel::status> run([&] { return client.Wait(); }, [&] { client.Logout(); });
  ASSERT_TRUE(eventually([&] { return client.Connected(); }));

  std::atomic<int> connectedSeen{0};
  // Four threads query at once. Thread 1 reconnects every round, thread 2 logs out once at round
  // 100, and thread 3 logs out in each of rounds 101 to 199. Logout must therefore keep answering
  // 0 after the tunnel has already stopped.
  onThreads(4, [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      if (client.Connected()) ++connectedSeen;
      (void)client.CurrentState();
      (void)client.GetStats();
      (void)client.GetTunnelInfo();
      (void)client.GetUserDesc();
      if (thread == 1) (void)client.Reconnect();
      if (thread == 2 && round == kRounds / 2) {
        EXPECT_EQ(client.Logout().code, 0);
      }
      if (thread == 3 && round > kRounds / 2) {
        EXPECT_EQ(client.Logout().code, 0);
      }
    }
  });
  // The logouts must make Wait return within ten seconds, with code 0.
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(run.result().code, 0);
  // At least one query saw the tunnel connected before it stopped.
  EXPECT_GT(connectedSeen.load(), 0);
  EXPECT_GE(engine.trace()->stopRequests(), 1);
  EXPECT_FALSE(client.Connected());
}

TEST_F(HostThreadsTest, PlainFunctions) {
  ScopedScript engine(busyTunnel());
  ASSERT_EQ(QuorvelLogin(backend.address().c_str(), "alice", "secret", nullptr), 0);
  Background<int> run([] { return Wait(); }, [] { Stop(); });
  ASSERT_TRUE(eventually([] { return Connected() == 1; }));

  onThreads(4, [&](int thread) {
    // Each thread has its own buffer, so the texts written into it are not shared between threads.
    char buf[4096];
    for (int round = 0; round < kRounds; ++round) {
      int connected = Connected();
      // Connected returns only 0 or 1, even while Stop and Reconnect run on other threads.
      EXPECT_TRUE(connected == 0 || connected == 1);
      EXPECT_EQ(GetCurrentState(buf, sizeof buf), 0);
      EXPECT_EQ(PrintVPNStatus(buf, sizeof buf), 0);
      EXPECT_EQ(GetTunnelInfo(buf, sizeof buf), 0);
      EXPECT_EQ(Code2String(1210, buf, sizeof buf), 0);
      if (thread == 1) (void)Reconnect();
      if (thread == 2 && round == kRounds / 2) {
        EXPECT_EQ(Stop(), 0);
      }
      if (thread == 3 && round > kRounds / 2) {
        EXPECT_EQ(Stop(), 0);
      }
    }
  });
  ASSERT_TRUE(run.finishedWithin(10s));
  EXPECT_EQ(run.result(), 0);
  EXPECT_EQ(Connected(), 0);
}

}  // namespace
