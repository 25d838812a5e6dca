/*
 * Polls a condition against a steady-clock deadline and asks once more after it, so even a zero
 * limit checks once.
 */
#include "tests/support/wait_for.h"

#include <thread>

namespace qyx::testing {

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace qyx::testing
