#pragma once
// The display of a Qt application at its two ends: the start, where Qt aborts when it finds no
// display, and the loss, where Qt's X11 platform ends the process with exit(1) from inside the
// event loop. Both go through Qt's message handler: Qt writes a message on the main thread just
// before either end and offers no other hook.
#include <functional>
#include <string>

namespace platform::desktop {

// Lives across the construction of the application object. When Qt finds no display to open, the
// start ends with one line on standard error ("<program>: no display ...") and exit status 1
// instead of Qt's messages and abort; otherwise the messages held back meanwhile are passed on
// when it goes.
class DisplayOpening {
 public:
  explicit DisplayOpening(std::string program);
  ~DisplayOpening();
  DisplayOpening(const DisplayOpening&) = delete;
  DisplayOpening& operator=(const DisplayOpening&) = delete;
};

// While it lives, a message on the main thread while the application's X connection has failed
// (the X server went away: the user logged out) runs `end` there, once, and then ends the process
// with status 1, the status Qt gives it, through std::_Exit: Qt left its event loop from the
// inside, so the objects of main's scope are alive and the exit handlers (static destructors
// among them) must not run under them and the threads they own. `end` is the program's orderly
// end: what it writes goes to disk before it returns.
class DisplayLossEnd {
 public:
  explicit DisplayLossEnd(std::function<void()> end);
  ~DisplayLossEnd();
  DisplayLossEnd(const DisplayLossEnd&) = delete;
  DisplayLossEnd& operator=(const DisplayLossEnd&) = delete;
};

// Whether the application's X connection exists and has failed.
bool DisplayConnectionLost();

}  // namespace platform::desktop
