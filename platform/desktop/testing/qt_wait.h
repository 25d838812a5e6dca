#pragma once
// Waiting in Qt tests: runs the thread's event loop until a condition holds or a limit passes.
// The loop sleeps until an event arrives (a bus message, a socket, a timer), waking at least every
// few milliseconds to look at the condition again.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace platform::desktop::testing {

inline bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QDeadlineTimer deadline(limit);
  QTimer tick;
  tick.start(10);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Runs the event loop for `span` (for checking that something does NOT happen in that time).
inline void SpinFor(std::chrono::milliseconds span) {
  SpinUntil([] { return false; }, span);
}

}  // namespace platform::desktop::testing
