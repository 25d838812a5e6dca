// The probe's rule for a tray icon: a window that stays viewable for the hold time, timed from
// when it became viewable.
#include "bench/steady_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using vesk::bench::SteadyWindows;
using Ids = std::vector<SteadyWindows::Id>;

struct Observation {
  double at;
  Ids viewable;
};

// Feeds the observations in order; returns the first answer and when it came.
std::optional<std::pair<double, double>> Watch(const std::vector<Observation>& observations, double hold = 1.0) {
  SteadyWindows rule(hold);
  for (const auto& o : observations) {
    if (const auto since = rule.Observe(o.viewable, o.at)) return std::make_pair(o.at, *since);
  }
  return std::nullopt;
}

TEST(SteadyWindowsTest, OnlyAWindowThatStaysViewableForTheHoldCounts) {
  struct Case {
    const char* what;
    std::vector<Observation> observations;
    std::optional<std::pair<double, double>> expected;  // (answered at, counted from)
  };
  const std::vector<Case> cases{
      {"nothing shows", {{0.0, {}}, {5.0, {}}}, std::nullopt},
      {"an icon that stays", {{0.2, {7}}, {0.7, {7}}, {1.2, {7}}}, std::make_pair(1.2, 0.2)},
      // A tray host's socket window for a program with no icon: mapped, gone, mapped again, gone.
      {"two short-lived sockets",
       {{0.5, {7}}, {0.9, {7}}, {1.1, {}}, {2.0, {8}}, {2.6, {8}}, {2.9, {}}, {6.0, {}}},
       std::nullopt},
      {"a window that leaves one observation starts again",
       {{0.0, {7}}, {0.8, {}}, {1.0, {7}}, {1.9, {7}}, {2.0, {7}}},
       std::make_pair(2.0, 1.0)},
      {"a short-lived socket, then the icon", {{0.3, {7}}, {0.6, {}}, {0.9, {9}}, {1.95, {9}}}, std::make_pair(1.95, 0.9)},
      {"of two steady windows, the earlier", {{0.1, {4}}, {0.4, {4, 5}}, {1.5, {4, 5}}}, std::make_pair(1.5, 0.1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Watch(c.observations), c.expected);
  }
}

}  // namespace
