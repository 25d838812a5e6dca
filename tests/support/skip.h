#pragma once
// Tests that need something the machine may lack (an X server, udev, a package). On a developer's
// machine such a test is skipped with its reason; under CI (the environment variable CI set and
// not empty), which installs everything, the same reason fails the test, so that a missing part
// cannot pass unseen as lost coverage.
#include <string>

namespace qyx::testing {

// Whether a missing prerequisite fails the test rather than skipping it: CI is set and not empty.
bool SkipsFail();

// Records the skip (or, under CI, the fatal failure) of the running test at file:line.
void SkipOrFailAt(const char* file, int line, const std::string& reason);

}  // namespace qyx::testing

// Ends the current test function: skipped with `reason`, or failed with it under CI.
#define QYX_SKIP_OR_FAIL(reason) return ::qyx::testing::SkipOrFailAt(__FILE__, __LINE__, (reason))
