// The rule by which vesk_desktop_probe counts a tray icon: a window counts once it has stayed
// viewable for a hold time without a break, from the moment it became viewable. A tray host maps
// short-lived socket windows for a program that asks for a tray slot and then shows no icon (it
// maps, unmaps and destroys them within a second or two): those never count.
#pragma once

#include <map>
#include <optional>
#include <vector>

namespace vesk::bench {

class SteadyWindows {
 public:
  using Id = unsigned long;  // an X window id

  explicit SteadyWindows(double hold_seconds) : hold_(hold_seconds) {}

  // The candidate windows viewable at `now` (seconds). Returns when the earliest window that has
  // stayed viewable for the hold became viewable; nothing while none has. A window missing from
  // one observation starts again from its next.
  std::optional<double> Observe(const std::vector<Id>& viewable, double now) {
    std::map<Id, double> still;
    for (Id id : viewable) {
      const auto known = since_.find(id);
      still.emplace(id, known != since_.end() ? known->second : now);
    }
    since_.swap(still);
    std::optional<double> steady;
    for (const auto& [id, since] : since_) {
      if (now - since >= hold_ && (!steady || since < *steady)) steady = since;
    }
    return steady;
  }

 private:
  double hold_;
  std::map<Id, double> since_;
};

}  // namespace vesk::bench
