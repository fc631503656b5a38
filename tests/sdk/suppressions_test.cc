// The ThreadSanitizer suppressions of the SDK tests hide the releases that
// Debian's uninstrumented gRPC and spdlog make; a race of our own on a
// shared_ptr's release must still be reported.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_process.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

TEST(SanitizerSuppressions, ARaceOnASharedPtrReleaseOfOurOwnIsStillReported) {
  ChildProcess race({.argv = {QUORVEL_RELEASE_RACE},
                     .environment = environmentWith({{"TSAN_OPTIONS", "halt_on_error=1:exitcode=66"}})});
  std::optional<int> status = race.wait(60s);
  ASSERT_TRUE(status) << "the program did not end";
  const std::string report = race.output();
  EXPECT_EQ(*status, 66) << report;
  EXPECT_NE(report.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << report;
  // Through the release of its last owner.
  EXPECT_NE(report.find("_M_release_last_use"), std::string::npos) << report;
}

}  // namespace
}  // namespace quorvel::testing
