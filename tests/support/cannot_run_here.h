// How a test ends when this machine lacks what it needs (a daemon, root, a
// free port): skipped with the reason, except under CI=true, where a skip
// would hide a test that never ran, so it fails with the reason instead.
#ifndef QUORVEL_TESTS_SUPPORT_CANNOT_RUN_HERE_H_
#define QUORVEL_TESTS_SUPPORT_CANNOT_RUN_HERE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quorvel::testing {

inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace quorvel::testing

// Returns from the calling function, as FAIL() and GTEST_SKIP() do: a
// caller of a helper that uses it checks IsSkipped() or HasFatalFailure().
// `why` is streamed into the message: `"no daemon at " << path` will do.
#define QUORVEL_CANNOT_RUN_HERE(why)                                             \
  do {                                                                           \
    if (::quorvel::testing::underCi()) FAIL() << "cannot run under CI: " << why; \
    GTEST_SKIP() << why;                                                         \
  } while (false)

#endif  // QUORVEL_TESTS_SUPPORT_CANNOT_RUN_HERE_H_
