/*
 * Picks the desktop input backend for this process. CurrentSession gathers the facts from the
 * environment and two probes, ChooseBackend decides from those facts alone, and MakeDesktopInput
 * builds the result, falling back to NullInput when no way to post input exists.
 */
#include "platform/input/choose.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/input/uinput_input.h"
#include "platform/input/x11_input.h"
#include "qyx/logger.h"

namespace platform::input {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Backend ChooseBackend(const Session& s) {
  // Either sign is enough: with WAYLAND_DISPLAY set and both backends usable the answer is uinput,
  // even if the session type says "x11".
  const bool wayland = s.session_type == "wayland" || !s.wayland_display.empty();
  if (wayland) {
    if (s.uinput_writable) return Backend::kUinput;
    if (s.x_display_reachable) return Backend::kX11;
    return Backend::kNone;
  }
  if (s.x_display_reachable) return Backend::kX11;
  if (s.uinput_writable) return Backend::kUinput;
  return Backend::kNone;
}

const char* BackendName(Backend backend) {
  switch (backend) {
    case Backend::kX11:
      return "x11";
    case Backend::kUinput:
      return "uinput";
    case Backend::kNone:
      break;
  }
  return "none";
}

// With DISPLAY unset or empty, the X server is never asked.
bool XDisplayReachable() { return !Env("DISPLAY").empty() && X11Input::Reachable(); }

bool UinputWritable(const std::string& uinput_path) {
  return ::faccessat(AT_FDCWD, uinput_path.c_str(), W_OK, AT_EACCESS) == 0;
}

Session CurrentSession(const std::string& uinput_path) {
  Session s;
  s.session_type = Env("XDG_SESSION_TYPE");
  s.wayland_display = Env("WAYLAND_DISPLAY");
  s.x_display_reachable = XDisplayReachable();
  s.uinput_writable = UinputWritable(uinput_path);
  return s;
}

void NullInput::LogOnce() {
  static std::once_flag once;
  // The flag is shared by all instances, so the message logged by the temporary in
  // MakeDesktopInput also silences the object it returns.
  std::call_once(once, [] {
    QLOG_ERROR("No X display and no writable /dev/uinput: bound keys, text and shortcuts do nothing");
  });
}

void NullInput::RunInterceptor(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so only a stop request ends the wait; one made beforehand returns
  // at once.
  cv.wait(lock, stop, [] { return false; });
}

std::unique_ptr<DesktopInput> MakeDesktopInput() {
  const Backend backend = ChooseBackend(CurrentSession());
  QLOG_INFO("Desktop input backend: %s", BackendName(backend));
  switch (backend) {
    case Backend::kX11:
      return std::make_unique<X11Input>();
    case Backend::kUinput:
      return std::make_unique<UinputInput>([] { return MakeUinputKeyboard("/dev/uinput"); });
    case Backend::kNone:
      break;
  }
  NullInput().ShowDesktop();  // logs the reason once, at start-up
  return std::make_unique<NullInput>();
}

}  // namespace platform::input
