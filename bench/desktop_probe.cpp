// vesk_desktop_probe icon|window [--limit <seconds>]: watches the X display ($DISPLAY) for the
// program the caller starts next and prints when it shows. It takes a snapshot of the window
// tree, prints "ready", then waits for
//   icon:   a new window that sits inside a window older than the snapshot and stays viewable
//           for a second: a tray icon the tray host has embedded (nothing else reparents windows
//           on a display with no window manager); the moment printed is when it became viewable.
//           A tray host's short-lived socket window for a program that shows no icon does not
//           count;
//   window: a new top-level window, viewable, at least 200×150, whose contents show at least
//           eight colours: the first window painted (a blank or single-colour frame does not
//           count).
// It then prints the CLOCK_MONOTONIC time of that moment in seconds and ends (exit 0); after the
// limit (default 60 s) it prints "timeout" (exit 1). bench/desktop.py uses it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/steady_window.h"

namespace {

constexpr int kMinWidth = 200;
constexpr int kMinHeight = 150;
constexpr size_t kPaintedColours = 8;
constexpr double kIconHoldSeconds = 1.0;

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Windows come and go while the tree is read: their errors are expected.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

struct Node {
  Window window;
  Window parent;
};

void Walk(Display* d, Window w, Window parent, std::vector<Node>& out) {
  out.push_back({w, parent});
  Window root = 0, up = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, w, &root, &up, &children, &count) == 0) return;
  for (unsigned i = 0; i < count; ++i) Walk(d, children[i], w, out);
  if (children != nullptr) XFree(children);
}

// Whether a window older than the snapshot (the root aside) holds `n`.
bool InsideOldWindow(const std::vector<Node>& nodes, const Node& n, Window root, const std::set<Window>& before) {
  std::map<Window, Window> parent;
  for (const Node& m : nodes) parent[m.window] = m.parent;
  for (Window up = n.parent; up != 0 && up != root; up = parent.count(up) != 0 ? parent[up] : 0) {
    if (before.count(up) != 0) return true;
  }
  return false;
}

bool Viewable(Display* d, Window w, XWindowAttributes* attributes) {
  return XGetWindowAttributes(d, w, attributes) != 0 && attributes->map_state == IsViewable;
}

// How many different pixel values the window shows (counting stops at kPaintedColours).
size_t Colours(Display* d, Window w, const XWindowAttributes& a) {
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                            ZPixmap);
  if (image == nullptr) return 0;
  std::set<unsigned long> seen;
  for (int y = 0; y < a.height && seen.size() < kPaintedColours; y += 2) {
    for (int x = 0; x < a.width && seen.size() < kPaintedColours; x += 2) seen.insert(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return seen.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "icon") != 0 && std::strcmp(argv[1], "window") != 0)) {
    std::fprintf(stderr, "usage: %s icon|window [--limit <seconds>]\n", argv[0]);
    return 2;
  }
  const bool icon = std::strcmp(argv[1], "icon") == 0;
  double limit = 60;
  if (argc == 4 && std::strcmp(argv[2], "--limit") == 0) limit = std::atof(argv[3]);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(IgnoreErrors);
  const Window root = DefaultRootWindow(d);
  std::set<Window> before;
  {
    std::vector<Node> nodes;
    Walk(d, root, 0, nodes);
    for (const Node& n : nodes) before.insert(n.window);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const double deadline = Now() + limit;
  vesk::bench::SteadyWindows icons(kIconHoldSeconds);
  while (Now() < deadline) {
    std::vector<Node> nodes;
    Walk(d, root, 0, nodes);
    std::vector<vesk::bench::SteadyWindows::Id> embedded;
    for (const Node& n : nodes) {
      if (before.count(n.window) != 0) continue;
      XWindowAttributes a{};
      if (icon) {
        if (n.parent == root || !InsideOldWindow(nodes, n, root, before) || !Viewable(d, n.window, &a)) continue;
        embedded.push_back(n.window);
        continue;
      }
      if (n.parent != root || !Viewable(d, n.window, &a)) continue;
      if (a.width < kMinWidth || a.height < kMinHeight) continue;
      if (Colours(d, n.window, a) < kPaintedColours) continue;
      std::printf("%.6f\n", Now());
      return 0;
    }
    if (icon) {
      if (const auto since = icons.Observe(embedded, Now())) {
        std::printf("%.6f\n", *since);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("timeout\n");
  return 1;
}
