#pragma once
// Waiting in tests: for a condition another thread or process makes true, with a limit.
#include <chrono>
#include <functional>

namespace qyx::testing {

inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// Checks pred every few milliseconds until it holds (true) or `limit` has passed (pred's last
// answer). For state that offers no event to wait on, such as a file another process writes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = kDefaultWait);

}  // namespace qyx::testing
