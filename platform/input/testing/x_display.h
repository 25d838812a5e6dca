#pragma once
// X displays for tests: a private Xvfb server, a client window that records the keys it
// receives, and a window-manager stand-in that answers the show-desktop request.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace platform::input::testing {

// Xvfb in a process group of its own, on the display number it picked (-displayfd); ended with
// its group on destruction.
class Xvfb {
 public:
  // Nothing when Xvfb cannot be started or does not name its display in time.
  static std::unique_ptr<Xvfb> Start();
  const std::string& display() const { return display_; }  // ":N"

 private:
  Xvfb(qyx::testing::Process process, std::string display)
      : process_(std::move(process)), display_(std::move(display)) {}
  qyx::testing::Process process_;
  std::string display_;
};

struct KeyRecord {
  bool press = false;
  KeySym keysym = NoSymbol;  // the key's symbol at level 1 when the client read the event
  unsigned state = 0;        // modifier state of the event
};

// A mapped window that has the input focus; a thread records every key event it receives.
class KeyClient {
 public:
  explicit KeyClient(const std::string& display);
  ~KeyClient();
  KeyClient(const KeyClient&) = delete;
  KeyClient& operator=(const KeyClient&) = delete;
  bool ok() const { return display_ != nullptr; }

  std::vector<KeyRecord> Keys();
  // Waits until a key event matches (true) or the limit passes.
  bool WaitForKey(const std::function<bool(const KeyRecord&)>& match,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Clear();

 private:
  void Run();
  Display* display_ = nullptr;
  Window window_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<KeyRecord> keys_;
  std::thread thread_;
};

// Holds substructure redirection on the root window, as a window manager does, and records the
// _NET_SHOWING_DESKTOP requests it receives; it sets the root property as asked.
class ShowDesktopWatcher {
 public:
  explicit ShowDesktopWatcher(const std::string& display);
  ~ShowDesktopWatcher();
  bool ok() const { return display_ != nullptr; }
  // The next request's value (1 show, 0 hide), or nothing when none arrives in time.
  std::optional<long> NextShowRequest(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The root window's _NET_SHOWING_DESKTOP, as a fresh read.
  std::optional<long> Property();

 private:
  Display* display_ = nullptr;
};

// The whole core keyboard mapping of a display, for before/after comparisons.
std::vector<KeySym> KeyboardMapping(const std::string& display);

}  // namespace platform::input::testing
