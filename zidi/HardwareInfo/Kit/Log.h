#pragma once
// The one place where the hardware monitor writes log lines. Production lines go to the
// application logger; tests may capture them instead.
#include <functional>
#include <string>
#include <string_view>

namespace zidi {

enum class LogLevel { debug = 0, info = 1, error = 2 };

// An empty category is the process-wide logger; the readers use their object description.
void HardwareLog(LogLevel level, std::string_view category, std::string_view message,
                 const char* file, int line);

using HardwareLogSink =
    std::function<void(LogLevel level, const std::string& category, const std::string& message)>;
// Replaces the destination of every line (an empty sink restores the application logger).
void SetHardwareLogSinkForTesting(HardwareLogSink sink);

}  // namespace zidi

#define HW_LOG(level, category, message) \
  ::zidi::HardwareLog(::zidi::LogLevel::level, (category), (message), __FILE__, __LINE__)
