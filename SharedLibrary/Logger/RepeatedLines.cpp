/*
 * Decides under one mutex whether a line of a kind may go out now; a written line receives the
 * number held back since the previous one, which heldBackNote turns into its suffix.
 */
#include "SharedLibrary/Logger/RepeatedLines.h"

namespace vesk::shared {

namespace {
// The shared count of the kinds that found the table full (never a kind of its own: "" is one).
constexpr std::string_view kOverflowKind{"\0overflow", 9};
}  // namespace

std::optional<std::uint64_t> RepeatedLines::admit(TimePoint now, std::string_view kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) {
    if (kinds_.size() >= kMaxKinds) {
      std::erase_if(kinds_, [&](const auto& entry) {
        return entry.first != kOverflowKind && now - entry.second.written >= interval_;
      });
    }
    // A new kind that still finds no room uses the overflow entry. That entry may come on top of
    // 64 others, so the map never holds more than 65.
    if (kinds_.size() >= kMaxKinds) kind = kOverflowKind;
    found = kinds_.find(kind);
    if (found == kinds_.end()) {
      kinds_.emplace(std::string(kind), Kind{now, 0});
      return 0;
    }
  }
  Kind& entry = found->second;
  if (now - entry.written < interval_) {
    ++entry.held;
    return std::nullopt;
  }
  const std::uint64_t held = entry.held;
  entry.written = now;
  entry.held = 0;
  return held;
}

std::string RepeatedLines::heldBackNote(std::uint64_t held, std::string_view what) {
  if (held == 0) return {};
  std::string note = " (" + std::to_string(held) + " more ";
  if (!what.empty()) {
    note += what;
    note += ' ';
  }
  return note + "since the last line)";
}

}  // namespace vesk::shared
