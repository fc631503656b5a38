// The bounds on what a client can make the bridge hold, apart from any I/O:
// when a body must have arrived, how the body budget shares memory out, a
// body checked for UTF-8 piece by piece, and how many calls set up at once.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/body_budget.h"
#include "server/body_deadline.h"
#include "server/call_gate.h"
#include "server/request_body.h"
#include "utf8.h"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;

TEST(OstrelBodyDeadlineTest, EachByteBuysTimeAndWaitingForMemoryDoesNotCount) {
  const BodyDeadline::Clock::time_point start{};
  BodyDeadline deadline(30s, 1000, start);
  EXPECT_EQ(deadline.deadline(), start + 30s);
  deadline.Received(1500);
  EXPECT_EQ(deadline.deadline(), start + 31500ms);
  deadline.Received(500);
  EXPECT_EQ(deadline.deadline(), start + 32s);

  deadline.Pause(start + 10s);
  EXPECT_TRUE(deadline.paused());
  deadline.Pause(start + 11s);  // still the first pause
  deadline.Resume(start + 15s);
  EXPECT_FALSE(deadline.paused());
  EXPECT_EQ(deadline.deadline(), start + 37s);
  deadline.Resume(start + 20s);  // not paused: nothing to add
  EXPECT_EQ(deadline.deadline(), start + 37s);
}

// A share's callbacks record that they ran.
struct Granted {
  std::vector<std::string> order;
  std::function<void()> Note(std::string name) {
    return [this, name] { order.push_back(name); };
  }
};

TEST(OstrelBodyBudgetTest, ASharePastTheLimitWaitsUntilMemoryComesBackAndTheOldestGoesFirst) {
  const auto budget = BodyBudget::Make(100);
  Granted granted;
  BodyBudget::Share held = budget->Open();
  BodyBudget::Share older = budget->Open();
  BodyBudget::Share younger = budget->Open();
  EXPECT_TRUE(held.Reserve(90, granted.Note("held")));
  EXPECT_FALSE(older.Reserve(50, granted.Note("older")));
  // It would fit, but an older share waits before it.
  EXPECT_FALSE(younger.Reserve(5, granted.Note("younger")));
  EXPECT_EQ(budget->waiting(), 2u);
  EXPECT_EQ(budget->held(), 90u);

  held.Trim(60);  // not enough yet for the older
  EXPECT_TRUE(granted.order.empty());
  held = {};
  EXPECT_EQ(granted.order, (std::vector<std::string>{"older", "younger"}));
  EXPECT_EQ(budget->held(), 55u);
  EXPECT_EQ(budget->peak(), 90u);
  EXPECT_TRUE(older.Reserve(40, granted.Note("unused")));  // holds that already
  EXPECT_EQ(older.held(), 50u);
}

TEST(OstrelBodyBudgetTest, WhenEverythingHeldWaitsTheOldestGoesOnPastTheLimit) {
  const auto budget = BodyBudget::Make(100);
  Granted granted;
  BodyBudget::Share older = budget->Open();
  BodyBudget::Share younger = budget->Open();
  EXPECT_TRUE(older.Reserve(40, granted.Note("older")));
  EXPECT_TRUE(younger.Reserve(60, granted.Note("younger")));
  EXPECT_FALSE(younger.Reserve(80, granted.Note("younger")));
  // The older asks for more too: waiting would free nothing.
  EXPECT_TRUE(older.Reserve(70, granted.Note("older")));
  EXPECT_EQ(budget->held(), 130u);
  EXPECT_TRUE(granted.order.empty());
  // It is no longer waiting, so the younger waits for it.
  EXPECT_TRUE(older.Reserve(90, granted.Note("older")));
  EXPECT_EQ(budget->held(), 150u);
  older = {};
  EXPECT_EQ(granted.order, (std::vector<std::string>{"younger"}));
  EXPECT_EQ(budget->held(), 80u);
  EXPECT_EQ(budget->peak(), 150u);
}

TEST(OstrelBodyBudgetTest, AShareLargerThanTheBudgetGoesThroughAlone) {
  const auto budget = BodyBudget::Make(100);
  Granted granted;
  BodyBudget::Share alone = budget->Open();
  EXPECT_TRUE(alone.Reserve(250, granted.Note("alone")));
  BodyBudget::Share next = budget->Open();
  EXPECT_FALSE(next.Reserve(1, granted.Note("next")));
  alone.Trim(0);
  EXPECT_EQ(granted.order, (std::vector<std::string>{"next"}));
  EXPECT_EQ(budget->held(), 1u);
  next = {};
  EXPECT_EQ(budget->held(), 0u);
}

TEST(OstrelCallGateTest, CallsBeyondTheLimitWaitTheirTurnInOrder) {
  CallGate gate(2);
  Granted granted;
  EXPECT_TRUE(gate.Enter(granted.Note("unused")));
  EXPECT_TRUE(gate.Enter(granted.Note("unused")));
  EXPECT_FALSE(gate.Enter(granted.Note("third")));
  EXPECT_FALSE(gate.Enter(granted.Note("fourth")));
  gate.Leave();  // the place passes to the third
  EXPECT_EQ(granted.order, (std::vector<std::string>{"third"}));
  gate.Leave();
  gate.Leave();
  EXPECT_EQ(granted.order, (std::vector<std::string>{"third", "fourth"}));
  gate.Leave();
  EXPECT_TRUE(gate.Enter(granted.Note("unused")));
  EXPECT_TRUE(gate.Enter(granted.Note("unused")));
  EXPECT_EQ(granted.order.size(), 2u);
}

TEST(OstrelArrivingBodyTest, ChecksUtf8PieceByPieceAsTheWholeWouldBe) {
  const std::string texts[] = {
      "",
      "plain ascii text, long enough for whole words of eight",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 and more after it",
      "a\xff"
      "b and more after it",
      "ends cut off \xe2\x82",
      "\xed\xa0\x80 a surrogate",
      "overlong \xc0\x80 here",
      "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
  };
  for (const std::string& text : texts) {
    // Every split into two pieces, and byte by byte.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ArrivingBody body;
      body.Append(text.substr(0, cut));
      body.Append(text.substr(cut));
      body.Finish();
      EXPECT_EQ(body.utf8(), IsValidUtf8(text)) << text << " cut at " << cut;
      EXPECT_EQ(body.received(), text.size());
      EXPECT_EQ(body.Take(), body.utf8() ? text : "");
    }
    ArrivingBody bytes;
    for (const char c : text) bytes.Append(std::string_view(&c, 1));
    bytes.Finish();
    EXPECT_EQ(bytes.utf8(), IsValidUtf8(text)) << text;
  }
}

TEST(OstrelArrivingBodyTest, ASkippedBodyIsCountedNotKept) {
  ArrivingBody body;
  body.Append("abc");
  body.Skip();
  body.Append("defg");
  body.Finish();
  EXPECT_EQ(body.received(), 7u);
  EXPECT_EQ(body.kept(), 0u);
}

}  // namespace
}  // namespace ostrel::server
