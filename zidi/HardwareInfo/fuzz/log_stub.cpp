// The fuzz target logs nowhere.
#include "zidi/HardwareInfo/Kit/Log.h"

namespace zidi {
void HardwareLog(LogLevel, std::string_view, std::string_view, const char*, int) {}
void SetHardwareLogSinkForTesting(HardwareLogSink) {}
}  // namespace zidi
