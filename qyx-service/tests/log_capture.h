#pragma once
// Log capture for tests: a sink that keeps every console line, and a polling wait.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qyx/logger.h"

namespace testsupport {

class CapturedLog : public qyx::log::Sink {
 public:
  bool Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return true;
  }
  std::vector<std::string> Lines() {
    qyx::log::Flush();  // lines are written on the logger's own thread
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines whose message (the text after "> ") starts with prefix.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& line : Lines()) {
      const auto at = line.find(" > ");
      if (at != std::string::npos && line.compare(at + 3, prefix.size(), prefix) == 0) ++n;
    }
    return n;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      const auto at = line.find(" > ");
      std::string message = at == std::string::npos ? line : line.substr(at + 3);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(message);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Polls until pred holds or the time runs out; returns pred's last answer.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
