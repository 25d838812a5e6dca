#pragma once
// Helpers of FDUIService's tests: event-loop waits, a logger that keeps its lines, a temporary
// settings file.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/tests/recording_log.h"

namespace fdui::test {

using vesk::shared::test::RecordingWriter;

// Runs the event loop until `done` holds or `limit` passes; whether it holds.
inline bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QDeadlineTimer deadline(limit);
  QTimer tick;
  tick.start(5);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// A logger whose lines go to `lines` and nowhere else.
class RecordingLog {
 public:
  RecordingLog() : logger_(vesk::shared::test::RecordingLogger(lines_, logger_)) {}
  vesk::shared::VESKLog* get() { return logger_.get(); }
  // Waits for the queued lines, then tells whether one holds `text`.
  bool has(const std::string& text) {
    vesk::shared::VESKLog::flush();
    for (const auto& line : lines_->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<RecordingWriter> lines_ = std::make_shared<RecordingWriter>();
  std::unique_ptr<vesk::shared::VESKLog> logger_;
};

}  // namespace fdui::test
