#pragma once
// Log capture for tests: a sink that keeps every console line (and the shared polling wait).
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qyx/logger.h"
#include "tests/support/wait_for.h"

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
  // Lines whose message (the text after "> ") starts with prefix, as the logger writes it (a line
  // feed in the prefix as "\n": a message is always one line).
  int Count(const std::string& prefix) {
    const std::string written = qyx::log::EscapeMessage(prefix);
    int n = 0;
    for (const auto& line : Lines()) {
      const auto at = line.find(" > ");
      if (at != std::string::npos && line.compare(at + 3, written.size(), written) == 0) ++n;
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

using qyx::testing::WaitFor;

}  // namespace testsupport
