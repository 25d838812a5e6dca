#pragma once
// Which desktop input backend this session gets.
#include <memory>
#include <string>

#include "platform/input/desktop_input.h"

namespace platform::input {

enum class Backend { kX11, kUinput, kNone };

struct Session {
  std::string session_type;     // $XDG_SESSION_TYPE
  std::string wayland_display;  // $WAYLAND_DISPLAY
  bool x_display_reachable = false;
  bool uinput_writable = false;
};

// On a Wayland session (XDG_SESSION_TYPE=wayland or WAYLAND_DISPLAY set) keys go through uinput
// when /dev/uinput is writable, else through X11 when a display is reachable. Elsewhere X11
// first, uinput when no display is reachable. Neither: none.
Backend ChooseBackend(const Session& session);
const char* BackendName(Backend backend);

// Whether $DISPLAY names an X display that opens and has XTest. A server that goes away while it
// is asked makes the answer false and nothing more (Xlib's default would end the process).
bool XDisplayReachable();
// Whether this process may write the uinput node (by its effective ids, as open(2) checks).
bool UinputWritable(const std::string& uinput_path = "/dev/uinput");

// The session as this process sees it: the environment, XDisplayReachable and UinputWritable.
Session CurrentSession(const std::string& uinput_path = "/dev/uinput");

// A backend that posts nothing and logs once that there is no way to post input.
class NullInput : public DesktopInput {
 public:
  const char* Name() const override { return "none"; }
  void PostSystemFunctionKey(uint16_t) override { LogOnce(); }
  void ShowDesktop() override { LogOnce(); }
  void CombinationKey(std::span<const uint16_t>) override { LogOnce(); }
  void TypeUnicodeText(const char*) override { LogOnce(); }
  void SetCommandAndQDisabled(int) override {}
  void SetCommandAndTabDisabled(int) override {}
  void RunInterceptor(std::stop_token stop) override;

 private:
  void LogOnce();
};

// The chosen backend for this process's session, logged at info level.
std::unique_ptr<DesktopInput> MakeDesktopInput();

}  // namespace platform::input
