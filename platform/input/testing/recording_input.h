/*
 * Stands in for a real backend in tests: each action becomes one text line, appended under a
 * mutex, so calls from several threads can be recorded and read back in order.
 */
#pragma once
// A desktop input backend for tests: records every call as one line of text.
#include <mutex>
#include <string>
#include <vector>

#include "platform/input/desktop_input.h"

namespace platform::input::testing {

class RecordingInput : public DesktopInput {
 public:
  const char* Name() const override { return "recording"; }
  void PostSystemFunctionKey(uint16_t mac_key) override { Add("PostSystemFunctionKey " + std::to_string(mac_key)); }
  void ShowDesktop() override { Add("ShowDesktop"); }
  void CombinationKey(std::span<const uint16_t> mac_keys) override {
    // Keys 55 and 2 give "CombinationKey 55 2"; an empty span gives the bare name.
    std::string line = "CombinationKey";
    for (uint16_t key : mac_keys) line += " " + std::to_string(key);
    Add(line);
  }
  void TypeUnicodeText(const char* utf8) override { Add(std::string("TypeUnicodeText ") + utf8); }
  void SetCommandAndQDisabled(int disabled) override { Add("SetCommandAndQDisabled " + std::to_string(disabled)); }
  void SetCommandAndTabDisabled(int disabled) override { Add("SetCommandAndTabDisabled " + std::to_string(disabled)); }
  // Returns at once instead of waiting for a stop request.
  void RunInterceptor(std::stop_token) override { Add("RunInterceptor"); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can inspect it while other threads keep recording.
    return calls_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace platform::input::testing
