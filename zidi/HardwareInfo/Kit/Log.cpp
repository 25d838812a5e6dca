#include "Kit/Log.h"

#include <cstdio>
#include <mutex>

namespace zidi {
namespace {

std::mutex& sinkLock() {
  static std::mutex lock;
  return lock;
}

HardwareLogSink& sink() {
  static HardwareLogSink current;
  return current;
}

const char* tagOf(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DBG";
    case LogLevel::info:
      return "INF";
    case LogLevel::error:
      return "ERR";
  }
  return "DBG";
}

}  // namespace

void HardwareLog(LogLevel level, std::string_view category, std::string_view message,
                 const char* file, int line) {
  HardwareLogSink current;
  {
    std::lock_guard<std::mutex> guard(sinkLock());
    current = sink();
  }
  if (current) {
    current(level, std::string(category), std::string(message));
    return;
  }
  std::string base(file);
  if (auto slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
  std::string prefix = std::string(tagOf(level)) + " " + base + ":" + std::to_string(line);
  if (!category.empty()) prefix += " [" + std::string(category) + "]";
  std::printf("%s %.*s\n", prefix.c_str(), static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
}

void SetHardwareLogSinkForTesting(HardwareLogSink newSink) {
  std::lock_guard<std::mutex> guard(sinkLock());
  sink() = std::move(newSink);
}

}  // namespace zidi
