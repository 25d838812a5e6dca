#pragma once
// The desktop input seam: synthetic keys, show desktop, typed text and the
// quit/switch interceptor. Keys are given as the macOS virtual key codes that profiles store;
// each backend translates them (key_map.h). One real backend per display system (X11, uinput),
// one that does nothing, and a recording fake for tests (testing/recording_input.h).
#include <cstdint>
#include <span>
#include <stop_token>

namespace platform::input {

class DesktopInput {
 public:
  virtual ~DesktopInput() = default;

  // The backend's name for log lines: "x11", "uinput", "none".
  virtual const char* Name() const = 0;

  // An application shortcut: Control plus the key (Alt plus Tab for the application switch):
  // modifier down, key down, modifier up, key up.
  virtual void PostSystemFunctionKey(uint16_t mac_key) = 0;
  // Shows the desktop (EWMH _NET_SHOWING_DESKTOP on X11, Super+D through uinput).
  virtual void ShowDesktop() = 0;
  // Presses the keys in order and releases them in reverse order, 1.5 ms apart. Keys without a
  // counterpart here are left out.
  virtual void CombinationKey(std::span<const uint16_t> mac_keys) = 0;
  // Types NUL-terminated UTF-8 text character by character; invalid UTF-8 types nothing.
  virtual void TypeUnicodeText(const char* utf8) = 0;

  // The interceptor flags: while set, Control+Q or Alt+Tab key presses never reach the
  // applications. They take effect before the call returns.
  virtual void SetCommandAndQDisabled(int disabled) = 0;
  virtual void SetCommandAndTabDisabled(int disabled) = 0;
  // The interceptor task: swallows what the flags ask for until stop is requested.
  virtual void RunInterceptor(std::stop_token stop) = 0;
};

// The application-shortcut modifier for a macOS "Command plus key": Control, or Alt (Option, 58)
// for Tab (48). Returns the macOS code of that modifier (59 Control, 58 Option).
constexpr uint16_t ShortcutModifier(uint16_t mac_key) { return mac_key == 48 ? 58 : 59; }

}  // namespace platform::input
