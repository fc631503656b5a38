// The limits of the bridge that the hostile-client tests start: those of
// the harness, short and small enough for a test to reach.

#include "harness.h"
#include "service_limits.h"

namespace ostrel {

Limits ProgramLimits() {
  return Limits{
      .head_time = testing::kShortHeadTimeout,
      .body_time = testing::kShortBodyTime,
      .body_rate = testing::kShortBodyRate,
      .body_budget = testing::kSmallBodyBudget,
  };
}

}  // namespace ostrel
