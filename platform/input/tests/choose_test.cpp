/*
 * Checks which backend is picked for hand-built sessions, and that a missing uinput node counts as
 * not writable.
 */
#include <gtest/gtest.h>

#include "platform/input/choose.h"

namespace platform::input {
namespace {

// Either Wayland variable puts uinput first with X11 as the fallback; the other sessions try X11
// first. In the row "x11" with "wayland-0" the display variable outweighs the session type, so
// kUinput is expected.
TEST(ChooseBackendTest, SessionVariablesAndNodePresence) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool x, uinput;
    Backend want;
  } cases[] = {
      {"x11", "", true, true, Backend::kX11},
      {"x11", "", true, false, Backend::kX11},
      {"x11", "", false, true, Backend::kUinput},  // no display reachable
      {"x11", "", false, false, Backend::kNone},
      {"", "", true, false, Backend::kX11},
      {"tty", "", false, true, Backend::kUinput},
      {"wayland", "", true, true, Backend::kUinput},  // XWayland is reachable, keys still go through uinput
      {"wayland", "", true, false, Backend::kX11},
      {"wayland", "", false, false, Backend::kNone},
      {"", "wayland-0", true, true, Backend::kUinput},
      {"x11", "wayland-0", true, true, Backend::kUinput},
      {"", "wayland-0", false, false, Backend::kNone},
  };
  for (const auto& c : cases) {
    Session s{c.session_type, c.wayland_display, c.x, c.uinput};
    // The rows share this line, so the message prints the inputs to show which one failed.
    EXPECT_EQ(ChooseBackend(s), c.want) << c.session_type << "/" << c.wayland_display << " x=" << c.x
                                        << " uinput=" << c.uinput;
  }
}

TEST(ChooseBackendTest, NodePresenceIsAWriteCheck) {
  EXPECT_FALSE(CurrentSession("/nonexistent/uinput").uinput_writable);
}

}  // namespace
}  // namespace platform::input
