#pragma once
// Keys through a uinput virtual keyboard: for Wayland sessions and for sessions without a
// reachable X display. Typed text and the interceptor need X11 and do nothing here.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/input/desktop_input.h"
#include "qyx/result.h"

namespace platform::input {

// Makes the virtual keyboard and gives the descriptor its key events are written to. The real
// one opens /dev/uinput and runs the set-up ioctls; tests hand a pipe.
using UinputDeviceMaker = std::function<qyx::Result<int>()>;

// Opens `path` (normally /dev/uinput) and creates a keyboard that can send every key of the
// key table (and Super+D, the mute key).
qyx::Result<int> MakeUinputKeyboard(const std::string& path);

class UinputInput : public DesktopInput {
 public:
  // The device is made at once; when that fails the backend logs once and posts nothing.
  explicit UinputInput(const UinputDeviceMaker& make);
  ~UinputInput() override;
  UinputInput(const UinputInput&) = delete;
  UinputInput& operator=(const UinputInput&) = delete;

  bool ready() const { return fd_ >= 0; }

  const char* Name() const override { return "uinput"; }
  void PostSystemFunctionKey(uint16_t mac_key) override;
  void ShowDesktop() override;
  void CombinationKey(std::span<const uint16_t> mac_keys) override;
  void TypeUnicodeText(const char* utf8) override;
  void SetCommandAndQDisabled(int disabled) override;
  void SetCommandAndTabDisabled(int disabled) override;
  void RunInterceptor(std::stop_token stop) override;

 private:
  // One key event followed by a SYN_REPORT; the caller holds post_mutex_.
  void keyLocked(uint16_t evdev, bool down);
  void onceUnsupported(const char* what);

  int fd_ = -1;
  std::mutex post_mutex_;  // one sequence of events at a time
  std::once_flag text_once_, interceptor_once_;
};

}  // namespace platform::input
