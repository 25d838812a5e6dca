#pragma once
// The constant key-code tables: key ids of the web user interface's layout, report codes of the
// devices' input reports, the firmware's device key codes and the desktop's virtual key codes.
// Built at compile time from one list each; the inverse tables are derived from their forward
// tables, and the build fails when a forward table maps two keys to one value.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace qyx::keyevent {

struct CodeEntry {
  uint16_t from = 0;
  uint16_t to = 0;
};

// A read-only map from unsigned 16-bit to unsigned 16-bit, sorted by key for binary search.
template <size_t N>
class CodeTable {
 public:
  constexpr explicit CodeTable(std::array<CodeEntry, N> rows) : rows_(rows) {
    std::sort(rows_.begin(), rows_.end(), [](CodeEntry a, CodeEntry b) { return a.from < b.from; });
  }

  constexpr std::optional<uint16_t> Get(uint16_t key) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                               [](CodeEntry e, uint16_t k) { return e.from < k; });
    if (it == rows_.end() || it->from != key) return std::nullopt;
    return it->to;
  }
  static constexpr size_t size() { return N; }
  constexpr const std::array<CodeEntry, N>& rows() const { return rows_; }

  // No key twice and no value twice.
  constexpr bool Injective() const {
    std::array<uint16_t, N> values{};
    for (size_t i = 0; i < N; ++i) {
      if (i > 0 && rows_[i].from == rows_[i - 1].from) return false;
      values[i] = rows_[i].to;
    }
    std::sort(values.begin(), values.end());
    return std::adjacent_find(values.begin(), values.end()) == values.end();
  }

  // Value to key; as large as this table when Injective().
  constexpr CodeTable<N> Inverse() const {
    std::array<CodeEntry, N> swapped{};
    for (size_t i = 0; i < N; ++i) swapped[i] = {rows_[i].to, rows_[i].from};
    return CodeTable<N>(swapped);
  }

 private:
  std::array<CodeEntry, N> rows_{};
};

// Key id to keyboard device key code, with the Fn layer (key id + 0x32 -> 0x9F00 | code).
extern const CodeTable<260> keyboardDeviceKeyCodes;
// Hot-key id to its report code in a hot-key report (kind 0x70), and back.
extern const CodeTable<8> keyboardHotKeyCodes;
extern const CodeTable<8> keyboardHotKeysByCode;
// Key id to its report code in a key report (kind 0x71), and back.
extern const CodeTable<121> keyboardReportCodes;
extern const CodeTable<121> keyboardKeysByReportCode;
// Fn-layer key id to its report code in an Fn report (kind 0x61).
extern const CodeTable<111> keyboardFnReportCodes;
// Key id of a key of the custom lever position to its report code (kind 0x72).
extern const CodeTable<3> keyboardSpecialReportCodes;
// Key id to mouse device key code.
extern const CodeTable<137> mouseDeviceKeyCodes;
// Mouse key id to its report code in a mouse key report (0x12 0x01), and back.
extern const CodeTable<15> mouseReportCodes;
extern const CodeTable<15> mouseKeysByReportCode;
// Key id to the desktop's virtual key code.
extern const CodeTable<107> virtualKeyCodes;

// Keys of the largest device: every key id a keyboard has a device key code for, both layers.
// One assignment request re-assigns each key at most once, so it never needs more buttons.
inline constexpr size_t kMaxDeviceKeys =
    std::max(std::remove_cvref_t<decltype(keyboardDeviceKeyCodes)>::size(),
             std::remove_cvref_t<decltype(mouseDeviceKeyCodes)>::size());

// What button assignment sends for a device key code that a table does not have.
inline constexpr uint16_t unknownKeyCode = 0xFFAA;

// A key's Fn-layer twin sits this many columns to the right.
inline constexpr uint16_t kFnLayerColumnOffset = 0x32;

}  // namespace qyx::keyevent
