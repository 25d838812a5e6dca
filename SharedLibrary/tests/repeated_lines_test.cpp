#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SharedLibrary/Logger/RepeatedLines.h"

namespace vesk::shared {
namespace {

using namespace std::chrono_literals;
using TimePoint = RepeatedLines::TimePoint;

const TimePoint kStart{std::chrono::hours(1)};

TEST(RepeatedLines, OneLineOfAKindASecondCarryingTheCountHeldBack) {
  struct Step {
    std::chrono::milliseconds at;
    const char* kind;
    std::optional<std::uint64_t> admitted;
  };
  const Step steps[] = {
      {0ms, "a", 0},
      {1ms, "a", std::nullopt},
      {999ms, "a", std::nullopt},
      {999ms, "b", 0},  // kinds are kept apart
      {1000ms, "a", 2},
      {1500ms, "a", std::nullopt},
      {1998ms, "b", std::nullopt},
      {5000ms, "a", 1},
      {5000ms, "b", 1},
      {9000ms, "a", 0},  // nothing held back since
  };
  RepeatedLines lines;
  for (const auto& step : steps) {
    EXPECT_EQ(lines.admit(kStart + step.at, step.kind), step.admitted) << step.at.count() << " " << step.kind;
  }
}

TEST(RepeatedLines, KindsFromOutsideTextCannotGrowTheTable) {
  RepeatedLines lines;
  // A flood of distinct kinds within one second: the first kMaxKinds are written, the others
  // share one count and so give one line.
  int written = 0;
  for (int i = 0; i < 100000; ++i) written += lines.admit(kStart, "pid " + std::to_string(i)).has_value();
  EXPECT_EQ(written, static_cast<int>(RepeatedLines::kMaxKinds) + 1);
  // A second later the idle kinds make room: a new kind is written on its own again.
  EXPECT_EQ(lines.admit(kStart + 1s, "fresh"), 0u);
  EXPECT_EQ(lines.admit(kStart + 1s, "fresh"), std::nullopt);
}

TEST(RepeatedLines, HeldBackNote) {
  EXPECT_EQ(RepeatedLines::heldBackNote(0), "");
  EXPECT_EQ(RepeatedLines::heldBackNote(41, "dropped"), " (41 more dropped since the last line)");
  EXPECT_EQ(RepeatedLines::heldBackNote(1), " (1 more since the last line)");
}

}  // namespace
}  // namespace vesk::shared
