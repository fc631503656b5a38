// What the SDK tests link against OpenSSL's leak reports (openssl_exit.cc in
// tests/support) hides no leak of our own: a program with one, among
// threads that used OpenSSL and end after its clean-up would have run, is
// reported with that leak alone. With the fast unwinder, as the tests run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_process.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(LeakReports, ALeakOfOurOwnIsReportedAndOpenSslsThreadStateIsNot) {
  ChildProcess leak(
      {.argv = {QUORVEL_OWN_LEAK},
       .environment = environmentWith(
           {{"ASAN_OPTIONS", "detect_leaks=1:fast_unwind_on_malloc=1"}, {"LSAN_OPTIONS", "exitcode=66"}})});
  std::optional<int> status = leak.wait(60s);
  ASSERT_TRUE(status) << "the program did not end";
  const std::string report = leak.output();
  EXPECT_EQ(*status, 66) << report;
  EXPECT_EQ(occurrences(report, "Direct leak of "), 1u) << report;
  EXPECT_EQ(occurrences(report, "Indirect leak of "), 0u) << report;
  EXPECT_NE(report.find("Direct leak of 40 byte(s) in 1 object(s)"), std::string::npos) << report;
  EXPECT_NE(report.find("leakOfOurOwn"), std::string::npos) << report;
}

}  // namespace
}  // namespace quorvel::testing
