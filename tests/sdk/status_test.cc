// Status values, their fixed texts and the run-state names.
#include "quorvel/status.h"

#include <gtest/gtest.h>

#include <climits>

#include "sdk_fixture.h"
#include "status_text.h"

namespace {

using quorvel::makeStatus;
using quorvel::status;

TEST(Status, EachKnownCodeHasItsText) {
  // Every code with a fixed text. makeStatus must give that text as the message, with empty
  // details.
  const std::pair<int32_t, const char*> table[] = {
      {0, "success"},
      {1201, "get service desc failed"},
      {1202, "do login failed"},
      {1203, "require vpn config failed"},
      {1208, "internal vpn error"},
      {1209, "buffer too small"},
      {1210, "wrong client state"},
      {1211, "need TOTP token"},
      {1300, "server-side success"},
      {1308, "internal server error"},
      {1310, "wrong user or password"},
      {1311, "invalid hardware id"},
      {1312, "account suspended"},
      {1313, "password expired"},
      {1314, "no available configs"},
      {1315, "account expired"},
  };
  for (const auto& [code, text] : table) {
    EXPECT_EQ(makeStatus(code), status(code, text, "")) << code;
  }
}

TEST(Status, OtherCodesAreUnknown) {
  // Codes just next to the known ones (1200, 1204, 1207, 1212, 1299, 1301, 1309, 1316) and the
  // extremes. Each must give "unknown code [n]".
  for (int32_t code : {1, 1200, 1204, 1207, 1212, 1299, 1301, 1309, 1316, -1, 0x7fffffff}) {
    EXPECT_EQ(makeStatus(code).message, "unknown code [" + std::to_string(code) + "]") << code;
    EXPECT_EQ(makeStatus(code).details, "");
  }
  EXPECT_EQ(makeStatus(-1).message, "unknown code [-1]");
  // The most negative value must be printed in full, as -2147483648.
  EXPECT_EQ(makeStatus(INT32_MIN).message, "unknown code [-2147483648]");
}

TEST(Status, KeepsItsTextsAndCopiesThem) {
  status original(1202, "missing auth token", "");
  status copy = original;
  EXPECT_EQ(copy.code, 1202);
  EXPECT_EQ(copy.message, "missing auth token");
  EXPECT_EQ(copy.details, "");
  EXPECT_EQ(copy, original);
  // Changing the copy's text must leave the original's unchanged.
  copy.message[0] = 'M';
  EXPECT_EQ(original.message, "missing auth token");
}

TEST(RunState, NamesAndUnknownStates) {
  const char* names[] = {"void",    "login_done", "sync_started", "async_started",
                         "waiting", "exited",     "stopped"};
  // States 0 to 6 map by index to their names. 7, -1 and INT32_MIN fall through to the unknown
  // text.
  for (int32_t state = 0; state < 7; ++state) EXPECT_EQ(quorvel::StateName(state), names[state]);
  EXPECT_EQ(quorvel::StateName(7), "unknown state [7]");
  EXPECT_EQ(quorvel::StateName(-1), "unknown state [-1]");
  EXPECT_EQ(quorvel::StateName(INT32_MIN), "unknown state [-2147483648]");
}

}  // namespace
