#include "platform/input/x11_input.h"

// Before Xlib, which defines Status as a macro.
#include "platform/input/key_map.h"
#include "qyx/logger.h"
#include "qyx/unique_fd.h"
#include "qyx/utf8.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XF86keysym.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::input {
namespace {

constexpr auto kKeyGap = std::chrono::microseconds(1500);
// How long a temporary keysym stays mapped after its keys were sent: clients look the key up
// when they read the event, which may be a moment later.
constexpr auto kMappingSettle = std::chrono::milliseconds(50);

// The last X protocol error seen on this thread (the handler runs on the thread that reads the
// reply, which is the one calling XSync).
thread_local int t_last_error = 0;

int RecordError(Display*, XErrorEvent* event) {
  t_last_error = event->error_code;
  return 0;
}

int IgnoreIOError(Display*) {
  QLOG_ERROR("The X display connection was lost; synthetic input stops");
  return 0;
}

// Runs after the I/O error handler instead of Xlib's exit(): the connection is marked gone, so
// its owner calls into Xlib on it no more (after an I/O error even XCloseDisplay can block for
// good).
void MarkGoneAfterIOError(Display*, void* gone) {
  if (gone != nullptr) static_cast<std::atomic<bool>*>(gone)->store(true);
}

// Xlib set-up for the process: threads, and errors that are logged instead of ending it.
void PrepareXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(RecordError);
    XSetIOErrorHandler(IgnoreIOError);
  });
}

// `gone` (may be null) is set when Xlib meets an I/O error on the connection.
Display* OpenDisplay(const char* name, std::atomic<bool>* gone) {
  PrepareXlib();
  Display* d = XOpenDisplay(name);
  if (d != nullptr) XSetIOErrorExitHandler(d, MarkGoneAfterIOError, gone);
  return d;
}

// Lets go of a broken connection: its socket is closed, its Xlib state is kept for the life of
// the process (Xlib cannot free it without the wait that never ends; a few kilobytes).
void Abandon(Display* d) {
  static std::mutex mutex;
  static auto* kept = new std::vector<Display*>();
  ::close(ConnectionNumber(d));
  std::lock_guard lock(mutex);
  kept->push_back(d);
}

// Whether the server has hung up the connection, read from its socket without Xlib.
bool HungUp(Display* d) {
  pollfd p{ConnectionNumber(d), 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool HasXTest(Display* d) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(d, &event_base, &error_base, &major, &minor) != 0;
}

// The keysym that types one character.
std::optional<KeySym> KeysymForCodePoint(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return std::nullopt;
  if (cp <= 0xFF) return static_cast<KeySym>(cp);  // Latin-1 keysyms equal their code points
  return static_cast<KeySym>(0x01000000u | cp);
}

// Keysyms mapped on spare keycodes (keycodes with no keysym) for as long as this lives; each
// keycode gets its old (empty) mapping back on destruction, whatever happened in between.
class TemporaryKeysyms {
 public:
  explicit TemporaryKeysyms(Display* d) : d_(d) {
    int min = 0, max = 0;
    XDisplayKeycodes(d_, &min, &max);
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per_keycode_);
    if (map == nullptr) return;
    for (int code = min; code <= max; ++code) {
      bool empty = true;
      for (int i = 0; i < per_keycode_; ++i) {
        if (map[(code - min) * per_keycode_ + i] != NoSymbol) empty = false;
      }
      // Keep the lowest keycodes (below 9) out: they are not real keys.
      if (empty && code > 8) spare_.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
  }
  ~TemporaryKeysyms() { Restore(); }
  TemporaryKeysyms(const TemporaryKeysyms&) = delete;
  TemporaryKeysyms& operator=(const TemporaryKeysyms&) = delete;

  bool HasSpare() const { return !spare_.empty(); }
  bool Any() const { return !mapped_.empty(); }
  bool Full() const { return mapped_.size() >= spare_.size(); }

  // The keycode that types `ks` now: mapped earlier in this scope or on the next spare keycode;
  // 0 when none is left.
  KeyCode Map(KeySym ks) {
    if (auto it = mapped_.find(ks); it != mapped_.end()) return it->second;
    if (Full()) return 0;
    const KeyCode code = spare_[mapped_.size()];
    KeySym syms[1] = {ks};
    XChangeKeyboardMapping(d_, code, 1, syms, 1);
    mapped_[ks] = code;
    return code;
  }

  // Puts every mapped keycode back to no keysym.
  void Restore() {
    if (mapped_.empty()) return;
    std::vector<KeySym> none(static_cast<size_t>(per_keycode_ > 0 ? per_keycode_ : 1), NoSymbol);
    for (const auto& [ks, code] : mapped_) {
      XChangeKeyboardMapping(d_, code, static_cast<int>(none.size()), none.data(), 1);
    }
    XSync(d_, False);
    mapped_.clear();
  }

 private:
  Display* d_;
  int per_keycode_ = 1;
  std::vector<KeyCode> spare_;
  std::map<KeySym, KeyCode> mapped_;
};

struct Step {
  KeySym keysym;
  bool down;
};

// Sends key steps through XTest, `gap` apart. Keysyms the keymap lacks go through a temporary
// mapping that is undone before returning.
void SendSteps(Display* d, const std::vector<Step>& steps, std::chrono::microseconds gap) {
  TemporaryKeysyms temporary(d);
  std::vector<KeyCode> codes;
  for (const Step& step : steps) {
    KeyCode code = XKeysymToKeycode(d, step.keysym);
    if (code == 0) code = temporary.Map(step.keysym);
    codes.push_back(code);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    if (codes[i] == 0) continue;
    XTestFakeKeyEvent(d, codes[i], steps[i].down ? True : False, CurrentTime);
    XFlush(d);
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  XSync(d, False);
  if (temporary.Any()) std::this_thread::sleep_for(kMappingSettle);
}

std::vector<unsigned> LockVariants(Display* d) {
  // Num Lock is whichever modifier carries Num_Lock (usually Mod2).
  unsigned num_lock = 0;
  const KeyCode num_code = XKeysymToKeycode(d, XK_Num_Lock);
  if (XModifierKeymap* mods = XGetModifierMapping(d)) {
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < mods->max_keypermod; ++k) {
        if (num_code != 0 && mods->modifiermap[m * mods->max_keypermod + k] == num_code) num_lock = 1u << m;
      }
    }
    XFreeModifiermap(mods);
  }
  std::vector<unsigned> variants{0, LockMask};
  if (num_lock != 0) variants.insert(variants.end(), {num_lock, num_lock | LockMask});
  return variants;
}

// Grabs (or lets go of) one key with one modifier and every Caps/Num Lock variant on the root.
bool SetGrab(Display* d, KeySym ks, unsigned modifier, bool grab) {
  const KeyCode code = XKeysymToKeycode(d, ks);
  if (code == 0) return false;
  const Window root = DefaultRootWindow(d);
  t_last_error = 0;
  for (unsigned variant : LockVariants(d)) {
    if (grab) {
      XGrabKey(d, code, modifier | variant, root, True, GrabModeAsync, GrabModeAsync);
    } else {
      XUngrabKey(d, code, modifier | variant, root);
    }
  }
  XSync(d, False);
  if (grab && t_last_error != 0) {
    for (unsigned variant : LockVariants(d)) XUngrabKey(d, code, modifier | variant, root);
    XSync(d, False);
    return false;
  }
  return true;
}

}  // namespace

bool X11Input::Reachable(const char* display_name) {
  // Asked through xcb, where a server that goes away is only an error state of the connection:
  // Xlib would end the process when that happens inside XOpenDisplay, before a handler of the
  // connection can be set.
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display_name, &screen);
  bool ok = false;
  if (xcb_connection_has_error(connection) == 0) {
    static constexpr char kXTest[] = "XTEST";
    xcb_query_extension_reply_t* reply =
        xcb_query_extension_reply(connection, xcb_query_extension(connection, sizeof kXTest - 1, kXTest), nullptr);
    ok = reply != nullptr && reply->present != 0;
    std::free(reply);
  }
  xcb_disconnect(connection);
  return ok;
}

X11Input::X11Input(const char* display_name) {
  post_ = OpenDisplay(display_name, &gone_);
  if (post_ == nullptr) {
    QLOG_ERROR("No X display for synthetic input; keys, text and the interceptor do nothing");
    return;
  }
  if (!HasXTest(post_)) {
    QLOG_ERROR("The X display has no XTest extension; keys, text and the interceptor do nothing");
    XCloseDisplay(post_);
    post_ = nullptr;
    return;
  }
  grab_ = OpenDisplay(display_name, &gone_);
}

X11Input::~X11Input() {
  const bool gone = displayGone();
  for (Display* d : {grab_, post_}) {
    if (d == nullptr) continue;
    // A broken connection is only let go of: Xlib would wait for ever closing it.
    if (gone) {
      Abandon(d);
    } else {
      XCloseDisplay(d);
    }
  }
}

bool X11Input::displayGone() {
  if (gone_.load()) return true;
  for (Display* d : {post_, grab_}) {
    if (d != nullptr && HungUp(d)) {
      if (!gone_.exchange(true)) QLOG_ERROR("The X display went away; synthetic input and the interceptor stop");
      return true;
    }
  }
  return false;
}

void X11Input::PostSystemFunctionKey(uint16_t mac_key) {
  if (post_ == nullptr || displayGone()) return;
  auto modifier = LookupMacKey(ShortcutModifier(mac_key));
  auto key = LookupMacKey(mac_key);
  if (!modifier || !key) return;
  std::lock_guard lock(post_mutex_);
  SendSteps(post_,
            {{modifier->keysym, true}, {key->keysym, true}, {modifier->keysym, false}, {key->keysym, false}},
            std::chrono::microseconds(0));
}

void X11Input::ShowDesktop() {
  if (post_ == nullptr || displayGone()) return;
  std::lock_guard lock(post_mutex_);
  const Window root = DefaultRootWindow(post_);
  const Atom showing = XInternAtom(post_, "_NET_SHOWING_DESKTOP", False);
  long current = 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(post_, root, showing, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (format == 32 && count == 1) current = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  // Like the key it stands for, it toggles: a shown desktop gives the windows back.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = root;
  event.xclient.message_type = showing;
  event.xclient.format = 32;
  event.xclient.data.l[0] = current != 0 ? 0 : 1;
  XSendEvent(post_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(post_, False);
}

void X11Input::CombinationKey(std::span<const uint16_t> mac_keys) {
  if (post_ == nullptr || displayGone()) return;
  std::vector<Step> steps;
  std::vector<KeySym> keys;
  for (uint16_t mac : mac_keys) {
    if (auto key = LookupMacKey(mac)) keys.push_back(key->keysym);
  }
  for (KeySym ks : keys) steps.push_back({ks, true});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) steps.push_back({*it, false});
  std::lock_guard lock(post_mutex_);
  SendSteps(post_, steps, kKeyGap);
}

void X11Input::TypeUnicodeText(const char* utf8) {
  if (post_ == nullptr || utf8 == nullptr || displayGone()) return;
  auto code_points = qyx::DecodeUtf8(utf8);
  if (!code_points) {
    QLOG_ERROR("Text to type is not UTF-8; nothing is typed");
    return;
  }
  std::lock_guard lock(post_mutex_);
  TemporaryKeysyms temporary(post_);
  if (!temporary.HasSpare()) {
    QLOG_ERROR("No free keycode to type text with");
    return;
  }
  // Characters go out in runs that fit the spare keycodes; each run's mapping is undone once
  // its keys have had time to be read.
  std::vector<KeyCode> run;
  auto flush = [&] {
    for (KeyCode code : run) {
      XTestFakeKeyEvent(post_, code, True, CurrentTime);
      XTestFakeKeyEvent(post_, code, False, CurrentTime);
    }
    XSync(post_, False);
    if (!run.empty()) std::this_thread::sleep_for(kMappingSettle);
    temporary.Restore();
    run.clear();
  };
  for (char32_t cp : *code_points) {
    auto ks = KeysymForCodePoint(cp);
    if (!ks) continue;
    KeyCode code = temporary.Map(*ks);
    if (code == 0) {
      flush();
      code = temporary.Map(*ks);
    }
    if (code != 0) run.push_back(code);
  }
  flush();
}

void X11Input::applyGrabsLocked() {
  if (grab_ == nullptr || displayGone()) return;
  const bool want_q = q_disabled_.load() != 0;
  if (want_q != q_grabbed_) {
    if (SetGrab(grab_, XK_q, ControlMask, want_q)) {
      q_grabbed_ = want_q;
    } else {
      QLOG_ERROR("Failed to intercept Control + Q: another program holds the key");
    }
  }
  const bool want_tab = tab_disabled_.load() != 0;
  if (want_tab != tab_grabbed_) {
    if (SetGrab(grab_, XK_Tab, Mod1Mask, want_tab)) {
      tab_grabbed_ = want_tab;
    } else {
      QLOG_ERROR("Failed to intercept Alt + Tab: another program holds the key");
    }
  }
  // The replies above may have brought key events along: taken here, since the interceptor
  // waits on the socket, which they have already left.
  drainEventsLocked();
}

void X11Input::drainEventsLocked() {
  if (grab_ == nullptr || gone_.load()) return;
  while (XPending(grab_) > 0) {
    XEvent event;
    XNextEvent(grab_, &event);
    if (event.type != KeyPress) continue;
    const KeySym ks = XLookupKeysym(&event.xkey, 0);
    if (ks == XK_q) QLOG_INFO("Command + Q intercepted.");
    if (ks == XK_Tab) QLOG_INFO("Command + Tab intercepted.");
  }
}

void X11Input::SetCommandAndQDisabled(int disabled) {
  q_disabled_ = disabled != 0 ? 1 : 0;
  std::lock_guard lock(grab_mutex_);
  applyGrabsLocked();
}

void X11Input::SetCommandAndTabDisabled(int disabled) {
  tab_disabled_ = disabled != 0 ? 1 : 0;
  std::lock_guard lock(grab_mutex_);
  applyGrabsLocked();
}

void X11Input::RunInterceptor(std::stop_token stop) {
  qyx::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    QLOG_ERROR("No event descriptor for the interceptor; intercepted keys are not logged");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return;
  }
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  });
  // Sleeps until the grab connection has something to read or the stop comes: no time-out. A
  // connection that is gone (or none) leaves only the stop to wait for.
  for (;;) {
    bool watch_display = false;
    if (grab_ != nullptr && !displayGone()) {
      std::lock_guard lock(grab_mutex_);
      drainEventsLocked();
      watch_display = !gone_.load();
    }
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {grab_ != nullptr ? ConnectionNumber(grab_) : -1, POLLIN, 0}};
    if (::poll(fds, watch_display ? 2 : 1, -1) < 0 && errno != EINTR) {
      QLOG_ERROR("The interceptor cannot wait on its descriptors (errno %d); it ends", errno);
      return;
    }
    if (fds[0].revents != 0 || stop.stop_requested()) return;
  }
}

}  // namespace platform::input
