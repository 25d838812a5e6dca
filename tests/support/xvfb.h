#pragma once
// A private X display for one test: starts Xvfb on a free display number (it picks and reports
// the number itself), optionally a system tray host on it, and ends both (in their own process
// groups) when destroyed. Programs started afterwards see it through the "DISPLAY=..." entry.
#include <memory>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace qyx::testing {

struct XvfbOptions {
  int width = 1920;
  int height = 1080;
  bool tray = false;  // start `trayer`, an XEmbed system tray host, on the display
};

class Xvfb {
 public:
  // Nothing when Xvfb (or the tray host asked for) cannot be started or does not come up.
  static std::unique_ptr<Xvfb> Start(const XvfbOptions& options = {});

  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>"
  const std::string& display() const { return display_; }
  // "DISPLAY=:<n>", for a child's environment.
  std::string DisplayEnv() const { return "DISPLAY=" + display_; }

 private:
  Xvfb() = default;
  std::optional<Process> server_;
  std::optional<Process> tray_;
  std::string display_;
};

}  // namespace qyx::testing
