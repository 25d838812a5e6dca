#pragma once
// Synthetic input and the quit/switch interceptor on an X display: keys through XTest, show
// desktop through EWMH, typed text through a temporary keysym mapping on spare keycodes, and the
// interceptor as passive key grabs on the root window.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/input/desktop_input.h"

typedef struct _XDisplay Display;

namespace platform::input {

class X11Input : public DesktopInput {
 public:
  // Connects to `display_name` (nullptr: $DISPLAY). Without a display or XTest the backend logs
  // once and does nothing.
  explicit X11Input(const char* display_name = nullptr);
  ~X11Input() override;
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  // A display with XTest was reached and its connection has not been seen to break.
  bool ready() const { return post_ != nullptr && !gone_.load(); }

  const char* Name() const override { return "x11"; }
  void PostSystemFunctionKey(uint16_t mac_key) override;
  void ShowDesktop() override;
  void CombinationKey(std::span<const uint16_t> mac_keys) override;
  void TypeUnicodeText(const char* utf8) override;
  void SetCommandAndQDisabled(int disabled) override;
  void SetCommandAndTabDisabled(int disabled) override;
  void RunInterceptor(std::stop_token stop) override;

  // Whether an X display with XTest can be reached (for the backend choice); a server that goes
  // away while it is asked gives false.
  static bool Reachable(const char* display_name = nullptr);

 private:
  void applyGrabsLocked();
  void drainEventsLocked();
  // Whether the X server went away: seen by Xlib (its I/O error) or as a hang-up on either
  // connection. Once it has, nothing calls into Xlib on these connections again.
  bool displayGone();

  Display* post_ = nullptr;   // posting connection, guarded by post_mutex_
  Display* grab_ = nullptr;   // the interceptor's connection, guarded by grab_mutex_
  std::mutex post_mutex_;
  std::mutex grab_mutex_;
  bool q_grabbed_ = false;    // guarded by grab_mutex_
  bool tab_grabbed_ = false;  // guarded by grab_mutex_
  std::atomic<int> q_disabled_{0};
  std::atomic<int> tab_disabled_{0};
  // Set by Xlib's I/O error exit handler (on whichever thread met the error) or by a hang-up.
  std::atomic<bool> gone_{false};
};

}  // namespace platform::input
