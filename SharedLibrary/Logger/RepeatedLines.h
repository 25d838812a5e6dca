#pragma once
// Lines that another program or a page causes (a frame of the hub, a request of the device page)
// can come thousands a second. Such a line is written at most once a second for each kind; the
// ones held back in between are counted, and the count goes with the next line of that kind:
//   "File chooser already open; request dropped (41 more dropped since the last line)".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::shared {

inline constexpr std::chrono::milliseconds kRepeatedLineInterval{1000};

class RepeatedLines {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Kinds kept apart at most; the kinds may come from outside text, so beyond this the kinds
  // not written for an interval are forgotten, and if none is, the rest share one count.
  static constexpr std::size_t kMaxKinds = 64;

  explicit RepeatedLines(std::chrono::milliseconds interval = kRepeatedLineInterval) : interval_(interval) {}

  // Whether a line of `kind` is written at `now`. When it is, the number held back since the
  // last written line of the kind; when not, nothing (the line is counted).
  std::optional<std::uint64_t> admit(TimePoint now, std::string_view kind = {});
  // The same with steady_clock::now().
  std::optional<std::uint64_t> admitNow(std::string_view kind = {}) {
    return admit(std::chrono::steady_clock::now(), kind);
  }

  // " (<n> more <what> since the last line)", or "" for none.
  static std::string heldBackNote(std::uint64_t held, std::string_view what = "");

 private:
  struct Kind {
    TimePoint written;
    std::uint64_t held = 0;
  };
  std::mutex mutex_;
  const std::chrono::milliseconds interval_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace vesk::shared
