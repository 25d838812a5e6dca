#pragma once
// Fixture trees in a temporary folder and captured log lines for the hardware monitor's tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "zidi/HardwareInfo/Kit/Log.h"
#include "zidi/HardwareInfo/Kit/SMCValue.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_home.h"

namespace zidi::testing {

// A copy of a committed fixture tree (or an empty tree) that tests may change; removed at the end.
class TempTree {
 public:
  explicit TempTree(const std::string& fixture = "") {
    if (!fixture.empty()) {
      std::filesystem::copy(std::filesystem::path(HW_FIXTURES) / fixture, root_,
                            std::filesystem::copy_options::recursive);
    }
  }
  const std::filesystem::path& root() const { return root_; }
  void write(const std::string& relative, const std::string& text) const {
    qyx::testing::WriteFile((root_ / relative).string(), text);
  }
  void remove(const std::string& relative) const { std::filesystem::remove_all(root_ / relative); }

 private:
  qyx::testing::TempDir dir_{"hwinfo"};
  std::filesystem::path root_ = dir_.path();
};

// Moves the fake clock on by `step`, which ends the pause of the one timer waiting on it, and
// waits until that timer's event has run and it waits again.
inline void TickOnce(qyx::testing::FakeClock& clock, std::chrono::milliseconds step) {
  ASSERT_TRUE(clock.WaitSleepers(1));
  const int pauses = static_cast<int>(clock.Pauses().size());
  clock.Advance(step);
  ASSERT_TRUE(clock.WaitPauses(pauses + 1));
  ASSERT_TRUE(clock.WaitSleepers(1));
}

// Adds an NVIDIA GPU of NVIDIA's own driver (which offers no gpu_busy_percent) at PCI slot
// 0000:01:00.0 as DRM card2, with this runtime power state (none: no state file).
inline void AddNvidiaCard(const TempTree& tree, const char* runtimeStatus) {
  tree.write("sys/bus/pci/devices/0000:01:00.0/class", "0x030000\n");
  tree.write("sys/bus/pci/devices/0000:01:00.0/vendor", "0x10de\n");
  tree.write("sys/bus/pci/devices/0000:01:00.0/device", "0x2684\n");
  tree.write("sys/class/drm/card2/device/uevent", "DRIVER=nvidia\nPCI_SLOT_NAME=0000:01:00.0\n");
  if (runtimeStatus) tree.write("sys/class/drm/card2/device/power/runtime_status", std::string(runtimeStatus) + "\n");
}

struct LogLine {
  LogLevel level;
  std::string category;
  std::string message;
};

// Captures every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetHardwareLogSinkForTesting([this](LogLevel level, const std::string& category, const std::string& message) {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back({level, category, message});
      changed_.notify_all();
    });
  }
  ~LogCapture() { SetHardwareLogSinkForTesting(nullptr); }

  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.message);
    return out;
  }
  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  bool contains(const std::string& message) const {
    for (const auto& line : messages()) {
      if (line == message) return true;
    }
    return false;
  }
  // Waits (up to `seconds`) until a line with this message has been logged.
  bool waitFor(const std::string& message, int seconds = 10) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const auto& line : lines_) {
        if (line.message == message) return true;
      }
      return false;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<LogLine> lines_;
};

// The bytes of key "TEST" as the given data type.
inline SMCKeyValue SMCValueOf(const std::string& type, std::vector<std::uint8_t> bytes) {
  SMCKeyValue value;
  value.key = "TEST";
  value.dataType = type;
  value.dataSize = static_cast<std::uint32_t>(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) value.bytes[i] = bytes[i];
  return value;
}

}  // namespace zidi::testing
