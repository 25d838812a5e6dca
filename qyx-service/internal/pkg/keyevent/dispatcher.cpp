/*
 * Turns one raw input report into a Decision. DecideKeyEvent picks Keyboard or Mouse by the
 * product's catalogued kind, and these choose a handler from the leading report bytes. Handlers
 * reduce the payload to its non-zero bytes, translate them through the key tables or look up a
 * binding in the profile store, and add their results to the same Decision. Reports that are too
 * short or not recognised add nothing. Mouse presses and releases depend on the keys stored by the
 * previous report, so one device's reports must be handled in order.
 */
#include "qyx-service/internal/pkg/keyevent/dispatcher.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "qyx-service/internal/pkg/keyevent/device_events.h"
#include "qyx-service/internal/pkg/keyevent/key_tables.h"
#include "qyx-service/utils/hexdump.h"
#include "qyx/catalogue.h"
#include "qyx/logger.h"

namespace qyx::keyevent {
namespace {

using Bytes = std::vector<uint8_t>;

// A non-zero payload byte with its position. code() puts the position in the high byte: value 0x10
// at index 2 gives 0x0210.
struct NonZero {
  size_t index;
  uint8_t value;
  uint16_t code() const { return static_cast<uint16_t>(index << 8 | value); }
};

// Report codes carry the byte index in their high byte, so only the first 256 bytes can count.
std::vector<NonZero> NonZeroBytes(std::string_view payload) {
  std::vector<NonZero> out;
  for (size_t i = 0; i < payload.size() && i < 256; ++i) {
    auto v = static_cast<uint8_t>(payload[i]);
    if (v != 0) out.push_back({i, v});
  }
  return out;
}

// The view points into data, so it must not outlive the report. A report with nothing after `from`
// gives an empty view, which spares the callers a length check.
std::string_view Payload(const Bytes& data, size_t from) {
  if (data.size() <= from) return {};
  return {reinterpret_cast<const char*>(data.data()) + from, data.size() - from};
}

// Key ids as keyboardKeysByReportCode returns them, row in the high byte and column in the low
// one. They are not report codes.
constexpr uint16_t kFnKey = 0x0508;
constexpr uint16_t kUKey = 0x0205;
constexpr uint16_t kF12Key = 0x0705;

// `first` is the key whose report byte has the lower index. The pair is compared in that order, so
// an entry with the two keys swapped would not match.
struct HotKey {
  const char* model;
  uint16_t first;
  uint16_t second;
  const char* log;
};
constexpr HotKey kShowDesktopHotKeys[] = {
    {"DEVICE_KR40", kFnKey, kUKey, "HandleHotKeyFromRawEvent: KR40 FN+U"},
    {"DEVICE_KQ20", kFnKey, kF12Key, "HandleHotKeyFromRawEvent: KQ20 FN+F12"},
    {"DEVICE_KQ30", kFnKey, kF12Key, "HandleHotKeyFromRawEvent: KQ20 FN+F12"},
};

// Needs exactly two non-zero bytes, each a known single-key code, and a catalogued model. A third
// pressed key in another byte therefore stops the match. Returns true only when a hot key matched,
// and until then leaves `out` untouched.
bool FnHotKey(uint16_t pid, std::string_view payload, Decision& out) {
  auto bytes = NonZeroBytes(payload);
  if (bytes.size() != 2) return false;
  auto first = keyboardKeysByReportCode.Get(bytes[0].code());
  auto second = keyboardKeysByReportCode.Get(bytes[1].code());
  if (!first || !second) return false;
  auto model = qyx::catalogue::DeviceModelList().Get(pid);
  if (!model.found) return false;
  for (const auto& hot : kShowDesktopHotKeys) {
    if (model.value == hot.model && *first == hot.first && *second == hot.second) {
      QLOG_INFO("%s", hot.log);
      out.showDesktop = true;
      return true;
    }
  }
  return false;
}

// A null action means the key has no binding, and `out` stays as it was.
void Bind(Action action, Decision& out) {
  if (!action) return;
  QLOG_DEBUG("Run bound action %s", action->Fields().Type.c_str());
  out.action = std::move(action);
}

enum class KeyTable { kCommon, kSpecial, kMouse };

// Runs a binding when exactly one payload byte is non-zero. With none, as in an all-zero report,
// nothing happens; with several, the report can still be a show-desktop hot key. Two bits set in
// the same byte count as one byte, and their combined value is passed to the store.
void KeyLookup(const qyx::records::KeyEventData& data, std::string_view payload, KeyTable table,
               ProfileStore& store, Decision& out) {
  auto bytes = NonZeroBytes(payload);
  if (bytes.size() != 1) {
    FnHotKey(data.ProductID, payload, out);
    return;
  }
  // The index fits in eight bits because NonZeroBytes stops after index 255.
  auto i = static_cast<uint8_t>(bytes[0].index);
  uint8_t v = bytes[0].value;
  switch (table) {
    case KeyTable::kCommon: Bind(store.getCommonKeyEvent(data.SerialNumber, i, v), out); break;
    case KeyTable::kSpecial: Bind(store.getSpecialKeyEvent(data.SerialNumber, i, v), out); break;
    case KeyTable::kMouse: Bind(store.getMSCommonKeyEvent(data.SerialNumber, i, v), out); break;
  }
}

// The fixed hot keys come first, so a binding on the same keys does not run. Of two non-zero bytes
// the later one is looked up: 0x20 at index 1 with 0x08 at index 4 looks up 0x0408. A lone byte
// counts only at index 1, so 0x20 there looks up 0x0120.
void FnCombination(const qyx::records::KeyEventData& data, std::string_view payload, ProfileStore& store,
                   Decision& out) {
  if (FnHotKey(data.ProductID, payload, out)) return;
  auto bytes = NonZeroBytes(payload);
  const NonZero* chosen = nullptr;
  if (bytes.size() == 2) {
    chosen = &bytes[1];
  } else if (bytes.size() == 1 && bytes[0].index == 1) {
    chosen = &bytes[0];
  }
  if (chosen == nullptr) return;
  Bind(store.getCommonFnKeyEvent(data.SerialNumber, chosen->code()), out);
}

// Takes the first non-zero byte and ignores any later ones. A code missing from the table sends no
// event.
void HotKeyReport(const qyx::records::KeyEventData& data, std::string_view payload, Decision& out) {
  auto bytes = NonZeroBytes(payload);
  if (bytes.empty()) return;
  auto key = keyboardHotKeysByCode.Get(bytes[0].code());
  if (!key) return;
  out.events.push_back(KeyboardHotKeyEvent(data.ProductID, data.SerialNumber, *key));
}

// The caller must pass a non-empty report, since the first byte is read unchecked as the report
// kind. The other kinds check the length before they read a fixed position; the key reports work
// on the payload, which may be empty.
void Keyboard(const qyx::records::KeyEventData& data, ProfileStore& store, Decision& out) {
  const Bytes& d = data.Data;
  std::string_view payload = Payload(d, 1);
  switch (d[0]) {
    case 0x61:
      QLOG_DEBUG("handleKeyboardFnKeyEvent: 0x61");
      FnCombination(data, payload, store, out);
      break;
    case 0x70:
      QLOG_DEBUG("handleKeyboardHotKeyEvent: 0x70");
      HotKeyReport(data, payload, out);
      break;
    case 0x71:
      QLOG_DEBUG("handleKeyEvent: 0x71");
      KeyLookup(data, payload, KeyTable::kCommon, store, out);
      break;
    case 0x72:
      // Asked before the lookup, so outside the custom lever mode the report does nothing, not
      // even a show-desktop hot key.
      if (!store.isCustomLeverMode(data.SerialNumber, data.ProductID)) break;
      QLOG_DEBUG("handleKeyEvent: 0x72 (isCustomLeverMode)");
      KeyLookup(data, payload, KeyTable::kSpecial, store, out);
      break;
    case 0x81: {
      if (d.size() < 2) break;
      int alive = 0;
      // This form carries the alive value in its fourth byte and needs four bytes. The 0x05 form
      // needs two and reports 1.
      if (d[1] == 0x03) {
        if (d.size() < 4) break;
        QLOG_DEBUG("handleConnectionEvent: 0x81 0x03");
        alive = d[3];
      } else if (d[1] == 0x05) {
        QLOG_DEBUG("handleConnectionEvent: 0x81 0x05");
        alive = 1;
      } else {
        break;
      }
      out.events.push_back(
          KeyboardConnectionEvent(data.ProductID, data.SerialNumber, data.IsVornDongle, data.DongleSN, alive));
      break;
    }
    case 0x91:
      if (d.size() < 4) break;
      QLOG_DEBUG("handleLeverModeEvent: 0x91");
      // The store must learn the new lever position as well as the web framework, because later
      // code reads it from there.
      store.SetCurrentLever(data.SerialNumber, d[3]);
      out.events.push_back(KeyboardLeverEvent(data.ProductID, d[3]));
      break;
    case 0x92:
      if (d.size() < 4) break;
      QLOG_DEBUG("handleOLEDBrightnessEvent: 0x92");
      out.events.push_back(KeyboardBrightnessEvent(data.ProductID, d[3]));
      break;
    case 0x93:
      if (d.size() < 4) break;
      QLOG_DEBUG("handleAMOLEDSwipeHorizontalEvent: 0x93");
      out.events.push_back(KeyboardSwipeEvent(data.ProductID, data.SerialNumber, d[3]));
      break;
    case 0x94:
    case 0x95:
    case 0x96:
      if (d.size() < 5) break;
      QLOG_DEBUG("handleAMOLEDSwipeOrDoubleTapEvent: 0x94 0x95 0x96");
      // The kinds 0x94, 0x95 and 0x96 become commands 104, 105 and 106. The fourth byte holds two
      // numbers: 0x21 gives function 2 and subfunction 1.
      out.events.push_back(KeyboardSwipeOrTapEvent(data.ProductID, data.SerialNumber, 104 + (d[0] - 0x94),
                                                   d[3] >> 4, d[3] & 0x0F, d[4]));
      break;
    default:
      break;
  }
}

// Here each bit is a key of its own: value 0x05 at index 1 gives the codes 0x0101 and 0x0104.
// Comparing the pressed keys with those of the previous report yields state 1 for new keys and
// then state 0 for released ones. A key held through both reports sends nothing.
void MouseKeyState(const qyx::records::KeyEventData& data, std::string_view payload, ProfileStore& store,
                   Decision& out) {
  std::vector<uint16_t> current;
  for (const auto& byte : NonZeroBytes(payload)) {
    for (int bit = 0; bit < 8; ++bit) {
      if ((byte.value & (1u << bit)) == 0) continue;
      auto key = mouseKeysByReportCode.Get(static_cast<uint16_t>(byte.index << 8 | (1u << bit)));
      if (key) current.push_back(*key);
    }
  }
  // The swap must happen even when no key is pressed: the empty list is what makes the last keys
  // count as released, and it becomes the base for the next report.
  const std::vector<uint16_t> previous = store.SwapPressedMouseKeys(data.SerialNumber, current);
  auto held = [](const std::vector<uint16_t>& list, uint16_t key) {
    return std::find(list.begin(), list.end(), key) != list.end();
  };
  for (uint16_t key : current) {
    if (!held(previous, key)) out.events.push_back(MouseKeyEvent(data.ProductID, data.SerialNumber, key, 1));
  }
  for (uint16_t key : previous) {
    if (!held(current, key)) out.events.push_back(MouseKeyEvent(data.ProductID, data.SerialNumber, key, 0));
  }
}

// Reads the third report byte unchecked, relying on Mouse having rejected reports under four
// bytes.
void MouseInfo(const qyx::records::KeyEventData& data, std::string_view payload, ProfileStore& store,
               Decision& out) {
  const uint8_t sub = data.Data[2];
  auto byte = [&](size_t i) { return static_cast<uint8_t>(payload[i]); };
  // These kinds read the first payload byte. Kind 5 checks for its own five bytes below, and kind
  // 8 reads none.
  const bool needs_byte = sub == 0 || sub == 1 || sub == 2 || sub == 6 || sub == 7;
  if (needs_byte && payload.empty()) return;
  auto send = [&](std::string_view code, const std::string& inner) {
    out.events.push_back(MouseInfoEvent(data.ProductID, data.SerialNumber, code, inner));
  };
  switch (sub) {
    // The index is sent counted from one and stays a byte, so 0 becomes 1 and 255 wraps to 0. The
    // profile number below is widened first, so there 255 becomes 256.
    case 0: send("004", "<dpi_index>" + std::to_string(static_cast<uint8_t>(byte(0) + 1)) + "</dpi_index>"); break;
    case 1: store.SetCurrentProfile(data.SerialNumber, static_cast<int64_t>(byte(0)) + 1); break;
    case 2: {
      std::string inner;
      if (!data.DongleSN.empty()) inner = "<dg_sn>" + XmlEscape(data.DongleSN) + "</dg_sn>";
      inner += "<mouseisalive>" + std::to_string(byte(0)) + "</mouseisalive><charging>0</charging>";
      send("002", inner);
      break;
    }
    case 5: {
      if (payload.size() < 5) return;
      const int channel = static_cast<uint8_t>(byte(0) + 1);
      // Low byte first: 0x20 followed by 0x03 is 0x0320, which is 800.
      const int dpi_x = byte(1) | byte(2) << 8;
      const int dpi_y = byte(3) | byte(4) << 8;
      send("007", "<channel>" + std::to_string(channel) + "</channel><dpi_x>" + std::to_string(dpi_x) +
                      "</dpi_x><dpi_y>" + std::to_string(dpi_y) + "</dpi_y>");
      break;
    }
    case 6: send("008", "<index>" + std::to_string(byte(0)) + "</index>"); break;
    case 7: send("009", "<index>" + std::to_string(byte(0)) + "</index>"); break;
    case 8: send("010", ""); break;
    default: break;
  }
}

// Four header bytes come before the payload. A key report is used twice: MouseKeyState sends the
// press and release events, and KeyLookup finds the bound action, so one report can give both.
void Mouse(const qyx::records::KeyEventData& data, ProfileStore& store, Decision& out) {
  const Bytes& d = data.Data;
  if (d.size() < 4 || d[0] != 0x12) return;
  std::string_view payload = Payload(d, 4);
  if (d[1] == 0x01) {
    MouseKeyState(data, payload, store, out);
    KeyLookup(data, payload, KeyTable::kMouse, store, out);
  } else if (d[1] == 0x08) {
    MouseInfo(data, payload, store, out);
  }
}

}  // namespace

Decision DecideKeyEvent(const qyx::records::KeyEventData& data, ProfileStore& store) {
  Decision out;
  // Checked first so that the hex dump is not built for each report when debug logging is off.
  if (qyx::log::Enabled(qyx::log::Level::Debug)) {
    QLOG_DEBUG("Handle Event:\n%s", qyx::utils::HexDump(data.Data).c_str());
  }
  auto kind = qyx::catalogue::DeviceKindList().Get(data.ProductID);
  if (kind.found && kind.value == qyx::catalogue::kKindKeyboard) {
    // Keyboard reads the first byte without a check, so empty reports stop here. Mouse checks the
    // length itself.
    if (!data.Data.empty()) Keyboard(data, store, out);
  } else if (kind.found && kind.value == qyx::catalogue::kKindMouse) {
    Mouse(data, store, out);
  } else {
    QLOG_WARN("Unknown device type: %s", kind.value.c_str());
  }
  return out;
}

}  // namespace qyx::keyevent
