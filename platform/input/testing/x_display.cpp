/*
 * Starts a private X server and opens separate connections to it for the tests' observers.
 * KeyClient sets up a focused window on its connection, then hands that connection to a thread,
 * which appends key events to a list shared under a mutex with Keys and Clear. ShowDesktopWatcher
 * has no thread, so requests are read and answered only while NextShowRequest runs.
 */
#include "platform/input/testing/x_display.h"

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace platform::input::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<Xvfb> Xvfb::Start() {
  // Xlib needs this before its other calls when several threads use it.
  XInitThreads();
  // The server picks a free display number and writes it to descriptor 1, its captured stdout.
  // With -noreset it keeps its state when the last client disconnects.
  auto process = qyx::testing::Process::Start(
      {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"}, std::nullopt,
      qyx::testing::Output::kCapture);
  if (!process) return nullptr;
  auto line = process->ReadLine(std::chrono::seconds(20));
  if (!line || line->empty()) return nullptr;
  return std::unique_ptr<Xvfb>(new Xvfb(std::move(*process), ":" + *line));
}

KeyClient::KeyClient(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) return;
  const int screen = DefaultScreen(display_);
  window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 200, 100, 0, 0, 0);
  // Selected before mapping, since the loop below would wait for ever if MapNotify were missed.
  XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(display_, window_);
  // Mapped before it can take the focus.
  for (;;) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MapNotify) break;
  }
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  // The round trip makes sure the server has handled the focus change before the constructor
  // returns, so keys sent next reach this window.
  XSync(display_, False);
  thread_ = std::thread([this] { Run(); });
}

KeyClient::~KeyClient() {
  stop_ = true;
  // The thread must be gone before the display it reads from is closed. It was never started if
  // the display did not open.
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) XCloseDisplay(display_);
}

void KeyClient::Run() {
  const int fd = ConnectionNumber(display_);
  while (!stop_) {
    // Drains Xlib's own queue first: events already read from the socket would not wake poll.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) {
        // Xlib caches the keymap, so without this a key remapped just before its press would be
        // looked up as its old symbol.
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      KeyRecord record;
      record.press = event.type == KeyPress;
      // Index 0 ignores Shift: Shift+S is recorded as XK_s with ShiftMask in state.
      record.keysym = XLookupKeysym(&event.xkey, 0);
      record.state = event.xkey.state;
      std::lock_guard lock(mutex_);
      keys_.push_back(record);
    }
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, 10);
  }
}

std::vector<KeyRecord> KeyClient::Keys() {
  std::lock_guard lock(mutex_);
  return keys_;
}

void KeyClient::Clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

bool KeyClient::WaitForKey(const std::function<bool(const KeyRecord&)>& match, std::chrono::milliseconds limit) {
  return qyx::testing::WaitFor(
      [&] {
        // Looks at a copy of everything since the last Clear, so a key that came before the call
        // also matches, and match runs without the mutex held.
        for (const auto& key : Keys()) {
          if (match(key)) return true;
        }
        return false;
      },
      limit);
}

ShowDesktopWatcher::ShowDesktopWatcher(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) return;
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(display_, False);
}

ShowDesktopWatcher::~ShowDesktopWatcher() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::optional<long> ShowDesktopWatcher::NextShowRequest(std::chrono::milliseconds limit) {
  const Atom showing = XInternAtom(display_, "_NET_SHOWING_DESKTOP", False);
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != ClientMessage || event.xclient.message_type != showing) continue;
      const long value = event.xclient.data.l[0];
      // Xlib takes format 32 data as an array of long, even where long has 64 bits.
      long property = value;
      XChangeProperty(display_, DefaultRootWindow(display_), showing, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&property), 1);
      XSync(display_, False);
      return value;
    }
    pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&pfd, 1, 10);
  }
  return std::nullopt;
}

std::optional<long> ShowDesktopWatcher::Property() {
  const Atom showing = XInternAtom(display_, "_NET_SHOWING_DESKTOP", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> value;
  // A property that does not exist also gives Success, but with a count of 0, so the result stays
  // empty.
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), showing, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && count == 1) value = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return value;
}

std::vector<KeySym> KeyboardMapping(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return {};
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out;
  if (map != nullptr) {
    // Keycodes 8 to 255 with 7 symbols each give 248 * 7 = 1736 entries.
    out.assign(map, map + (max - min + 1) * per);
    XFree(map);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace platform::input::testing
