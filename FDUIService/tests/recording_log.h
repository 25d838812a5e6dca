#pragma once
// A logger for FDUIService's tests that keeps its lines, for checking what was logged.
#include <memory>
#include <string>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/tests/recording_log.h"

namespace fdui::test {

using vesk::shared::test::RecordingWriter;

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
