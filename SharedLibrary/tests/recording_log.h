#pragma once
// Helpers of this library's tests: a recording writer, and the shared temporary folders and
// environment overrides.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "SharedLibrary/Logger/VESKLog.h"
#include "tests/support/temp_home.h"

namespace vesk::shared::test {

inline constexpr auto kWait = std::chrono::seconds(10);

using qyx::testing::ReadFile;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

// A writer that keeps every line and lets a test wait for one.
class RecordingWriter final : public Writer {
 public:
  void write(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Waits until some line contains `text`; false on time-out.
  bool waitForLineContaining(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A logger whose console and file lines go to `lines`, with no notification center; `self` is
// where the caller keeps it (its own marker logger).
inline std::unique_ptr<VESKLog> RecordingLogger(const std::shared_ptr<RecordingWriter>& lines,
                                                const std::unique_ptr<VESKLog>& self) {
  VESKLog::Environment env;
  env.standardOutput = [lines] { return std::static_pointer_cast<Writer>(lines); };
  env.file = env.standardOutput;
  env.fileLoggingConfigured = [] { return false; };
  env.center = [] { return static_cast<platform::notify::Center*>(nullptr); };
  env.markerLogger = [&self] { return self.get(); };
  return std::make_unique<VESKLog>(std::nullopt, env);
}

}  // namespace vesk::shared::test
