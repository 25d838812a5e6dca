/*
 * Routes each log line either to a replacement sink, when one is set, or to the application
 * logger. The sink is shared by all threads and is read and replaced under one lock.
 */
#include "zidi/HardwareInfo/Kit/Log.h"

#include <mutex>

#include "SharedLibrary/Logger/VESKLog.h"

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

}  // namespace

void HardwareLog(LogLevel level, std::string_view category, std::string_view message,
                 const char* file, int line) {
  // Copied under the lock and called outside it, so a sink may itself log or replace the sink
  // without deadlock. A line already under way can still reach the old sink.
  HardwareLogSink current;
  {
    std::lock_guard<std::mutex> guard(sinkLock());
    current = sink();
  }
  if (current) {
    current(level, std::string(category), std::string(message));
    return;
  }
  // Converted by number, so both enums must keep matching values.
  auto vesk = static_cast<vesk::shared::LogLevel>(static_cast<int>(level));
  if (category.empty()) {
    vesk::shared::VESKLog::shared().log(vesk, std::string(message), file, static_cast<unsigned>(line));
    return;
  }
  // A logger per line with the reader's description as its category, as the readers make them.
  vesk::shared::VESKLog logger{std::string(category)};
  logger.log(vesk, std::string(message), file, static_cast<unsigned>(line));
}

void SetHardwareLogSinkForTesting(HardwareLogSink newSink) {
  std::lock_guard<std::mutex> guard(sinkLock());
  sink() = std::move(newSink);
}

}  // namespace zidi
