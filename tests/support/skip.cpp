/*
 * Turns a missing prerequisite into a test result at the caller's file and line. SkipOrFailAt asks
 * SkipsFail on each call and nothing is cached, so changing the variable between two calls changes
 * the outcome of the second.
 */
#include "tests/support/skip.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qyx::testing {

bool SkipsFail() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

void SkipOrFailAt(const char* file, int line, const std::string& reason) {
  // What GTEST_SKIP and GTEST_FAIL expand to, at the caller's place.
  if (SkipsFail()) {
    ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, file, line,
                                      "") = ::testing::Message()
                                            << reason << " (CI is set: everything a test needs must be here)";
  } else {
    ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, file, line, "") =
        ::testing::Message() << reason;
  }
}

}  // namespace qyx::testing
