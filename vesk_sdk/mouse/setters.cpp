// Settings handlers of the mouse library: each builds its reports and sends them through the
// device service.
#include <charconv>
#include <string_view>
#include <vector>

#include "mouse/mouse.h"
#include "qyx/logger.h"
#include "qyx/records.h"
#include "service/service.h"
#include "utils/command_sender.h"
#include "utils/text.h"
#include "utils/xml_writer.h"

namespace vesk::mouse {
namespace {

using utils::Bytes;

namespace op = qyx::opcodes::mouse;

// The handlers here return this text on success and nullopt on failure.
const std::string kTrue = "true";

// Setting codes (byte 2 of the setting report) of the DPI stage count and the active stage; the
// other settings' codes are in funcSetPerformance's table.
constexpr uint8_t kDpiNumberSetting = 0x0A;
constexpr uint8_t kDpiChannelSetting = 0x09;
// Two bytes for each DPI value and three for the color must fit: 28 values take 59 bytes, while 29
// would take 61.
constexpr size_t kStagePayloadBytes = 60;  // bytes 4-63 of a stage report
// Integer division gives 10, the highest level that still fits a byte once multiplied by 25: 10
// gives 250, but 11 would give 275 and wrap to 19.
constexpr int64_t kMaxBrightness = 255 / 25;

// What each profile function sends (byte 2 after the opcode) and the profile record posted after
// the device's reply; any other function sends the bare no-function opcode and posts nothing.
struct ProfileRow {
  int64_t function;
  qyx::opcodes::Opcode opcode;
  uint8_t byte2;       // the set-current row sends the profile parameter - 1 instead
  const char* record;  // nullptr: no profile record
};
constexpr int64_t kSetCurrentProfileFunction = 4;
// Functions 1 and 2 share an opcode and differ in byte 2; only the first of them posts a record.
constexpr ProfileRow kProfileRows[] = {
    {0, op::kResetAllProfiles, 0x00, "KeyEventResetAllProfiles"},
    {1, op::kResetCurrentProfile, 0x00, "KeyEventResetCurrentProfile"},
    {2, op::kResetCurrentProfile, 0x01, nullptr},
    {3, op::kSaveProfile, 0x00, "KeyEventSaveCurrentProfile"},
    {kSetCurrentProfileFunction, op::kSetCurrentProfile, 0x00, "KeyEventSetCurrentProfile"},
};

// Keeps the low 8 bits without a range check: 300 becomes 44 and -1 becomes 255. Callers that must
// not wrap check the value first.
uint8_t Low8(int64_t v) { return static_cast<uint8_t>(v & 0xFF); }

// Low byte first: 800 (0x0320) is stored as 20 03. Bits above the 16th are dropped, and at + 1
// must lie inside the report.
void Put16(Bytes& report, size_t at, int64_t value) {
  report[at] = static_cast<uint8_t>(value & 0xFF);
  report[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// The setting report: the setting's code at byte 2, then value as 16 bits at 4-5.
Bytes Setting(uint8_t a, int64_t value) {
  Bytes report = utils::MakeReport(op::kSetting, {a});
  Put16(report, 4, value);
  return report;
}

// The report is taken by value so that callers can move theirs in. The reply comes back whole, for
// handlers that must look inside it.
std::optional<Bytes> Send(const std::string& pid, const std::string& sn, Bytes report) {
  return utils::sendCommandWithBlockLock(utils::MakeSendStep(pid, sn, std::move(report)));
}

// For handlers whose success is simply that a reply came: its bytes are not examined.
std::optional<std::string> SendOrLog(const std::string& pid, const std::string& sn, Bytes report,
                                     const char* failure) {
  if (!Send(pid, sn, std::move(report))) {
    QLOG_ERROR("%s", failure);
    return std::nullopt;
  }
  return kTrue;
}

// A whole decimal integer with an optional sign and nothing else.
std::optional<int64_t> Atoi(std::string_view text) {
  // std::from_chars accepts a minus sign but not a plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "12a" and "12 " fail, as does a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Yields one part more than there are separators, keeping empty ones: "800,1600" gives two parts,
// and an empty text gives one empty part. The parts are views, so the text must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Re-reads the function's raw content with numbered `tag` elements made plain.
qyx::Status ReadNormalized(const Function& f, std::string_view tag, Function& out) {
  // The raw markup lacks its enclosing tags, so a function element is put back around it to give
  // the parser a single root. The key is escaped because it lands inside an attribute.
  const std::string wrapped = "<function key=\"" + xml::Escape(f.key) + "\">" +
                              utils::xmlNormalization(f.raw, tag) + "</function>";
  auto doc = xml::Parse(wrapped);
  if (!doc.ok()) return qyx::Error{doc.error()};
  return ReadFunction(**doc, out);
}

// Packs the stage number and the number of values into one code, 12 codes for each value count.
// Stage 1 with one value gives 0; stage 3 with two values gives 2 + 12 = 14.
int64_t StageCode(int64_t index, size_t values) {
  return (index - 1) + 12 * (static_cast<int64_t>(values) - 1);
}

// Whether every value of the command fits its report field; checked before anything is sent.
bool PerformanceFits(const Function& f) {
  // The index goes out as 16 bits counted from 0, so 1 to 65536 is accepted.
  if (f.profile_index < 1 || f.profile_index - 1 > 0xFFFF) {
    QLOG_ERROR("Profile index out of range: %lld", static_cast<long long>(f.profile_index));
    return false;
  }
  for (const auto& stage : f.dpi) {
    const size_t n = Split(stage.value, ',').size();
    // StageCode is called only for an index of at least 1, which keeps its subtraction from
    // overflowing on a very low number.
    const int64_t code = stage.index < 1 ? -1 : StageCode(stage.index, n);
    if (stage.index < 1 || code > 0xFFFF || n * 2 + 3 > kStagePayloadBytes) {
      QLOG_ERROR("DPI stage %lld does not fit a report", static_cast<long long>(stage.index));
      return false;
    }
  }
  return true;
}

}  // namespace

// Takes the buttons from the normalized re-read of the raw markup, not from the button_count
// already in `f`. They go out together in one service call, so there is a single result to report.
std::optional<std::string> funcKeyChange(const std::string& pid, const std::string& sn,
                                         const Function& f) {
  Function normalized;
  if (auto st = ReadNormalized(f, "button_count", normalized); !st.ok()) {
    QLOG_DEBUG("Unmarshal Error: %s", st.error().c_str());
    return std::nullopt;
  }
  std::vector<qyx::records::KeyEventButton> buttons;
  for (const auto& b : normalized.button_count) {
    // The button's key and index are not passed on; the order of the list is kept.
    buttons.push_back({b.button_function, b.source_key, b.target_key_1, b.target_key_2, b.target_key_3});
  }
  if (auto sent = service::sendKeyEventCommand(pid, sn, buttons); !sent.ok()) {
    QLOG_DEBUG("SendKeyEventCommand Error: %s", sent.error().c_str());
    return std::nullopt;
  }
  return kTrue;
}

// Sends the profile switch, then the stage count and active stage, then one report for each stage,
// then the single settings. Only a failed range check or profile switch ends the command; later
// failures are logged and the result is still "true".
std::optional<std::string> funcSetPerformance(const std::string& pid, const std::string& sn,
                                              const Function& original) {
  Function f;
  if (auto st = ReadNormalized(original, "dpi", f); !st.ok()) {
    QLOG_ERROR("Unmarshal Error: %s", st.error().c_str());
  }
  if (!PerformanceFits(f)) return std::nullopt;

  Bytes profile = utils::MakeReport(op::kSetCurrentProfile);
  // The later reports carry no profile number, so this switch must come first. Profile 1 is sent
  // as 0.
  Put16(profile, 2, f.profile_index - 1);
  if (!Send(pid, sn, std::move(profile))) {
    QLOG_ERROR("Failed to switch profile");
    return std::nullopt;
  }
  if (!Send(pid, sn, Setting(kDpiNumberSetting, f.dpi_number))) {
    QLOG_ERROR("Failed to set DPI number");
  }
  if (!Send(pid, sn, Setting(kDpiChannelSetting, f.dpi_channel))) {
    QLOG_ERROR("Failed to set DPI channel");
  }

  // Each report holds the stage code at bytes 2-3, the DPI values from byte 4, and the three color
  // bytes right after them. Stage 2 with "800,1600" gets code 13, bytes 4-7 of 20 03 40 06, and
  // its color at 8-10.
  for (const auto& stage : f.dpi) {
    const auto parts = Split(stage.value, ',');
    Bytes report = utils::MakeReport(op::kSetting);
    Put16(report, 2, StageCode(stage.index, parts.size()));
    size_t at = 4;
    for (auto part : parts) {
      auto v = Atoi(part);
      if (!v) {
        QLOG_ERROR("Failed to convert DPI value: %.*s", static_cast<int>(part.size()), part.data());
        continue;
      }
      Put16(report, at, *v);
      at += 2;
    }
    const DPI* color = nullptr;
    // Colors are matched by index, not by position, and the first match wins. A stage without a
    // color is not sent, and the loop goes on to the next one.
    for (const auto& c : f.color.dpi) {
      if (c.index == stage.index) {
        color = &c;
        break;
      }
    }
    if (!color) {
      QLOG_ERROR("Color data not found");
      continue;
    }
    std::vector<int64_t> rgb;
    for (auto part : Split(color->value, ',')) {
      auto v = Atoi(part);
      if (!v) {
        QLOG_ERROR("Failed to convert Color value: %.*s", static_cast<int>(part.size()), part.data());
        continue;
      }
      rgb.push_back(*v);
    }
    // Exactly three numbers are required, so a part that failed to convert also rejects the stage
    // here.
    if (rgb.size() != 3) {
      QLOG_ERROR("Color data length not valid");
      continue;
    }
    for (int64_t c : rgb) report[at++] = Low8(c);
    if (!Send(pid, sn, std::move(report))) {
      QLOG_ERROR("Failed to set DPI index %lld", static_cast<long long>(stage.index));
    }
  }

  // Pairs a member pointer with its setting code, so one loop can send all the rows; a new setting
  // of this form needs only a new row.
  struct SettingRow {
    int64_t Function::*field;
    uint8_t code;
    const char* failure;
  };
  static constexpr SettingRow kSettings[] = {
      {&Function::polling_rate, 0x04, "Failed to set polling rate"},
      {&Function::button_response, 0x05, "Failed to set button response"},
      {&Function::angle_snapping, 0x06, "Failed to set angle snapping"},
      {&Function::accelerate, 0x07, "Failed to set accelerate"},
      {&Function::decelerate, 0x08, "Failed to set decelerate"},
      {&Function::angle_tuning, 0x0B, "Failed to set angle tuning"},
  };
  for (const auto& row : kSettings) {
    const int64_t value = f.*row.field;
    // -1 means leave the device's setting alone. 0 is a value like any other and is sent.
    if (value == -1) continue;
    if (!Send(pid, sn, Setting(row.code, value))) QLOG_ERROR("%s", row.failure);
  }
  return kTrue;
}

// Fills one lighting report. The area key and the brightness are checked before the report is
// built, so a rejected command sends nothing.
std::optional<std::string> funcSetEffect(const std::string& pid, const std::string& sn,
                                         const Function& f) {
  auto area = Atoi(f.area.key);
  if (!area) {
    QLOG_ERROR("Failed to convert Effect Area: %s", f.area.key.c_str());
    return std::nullopt;
  }
  const EffectArea& a = f.area;
  if (a.brightness < 0 || a.brightness > kMaxBrightness) {
    QLOG_ERROR("Brightness out of range: %lld", static_cast<long long>(a.brightness));
    return std::nullopt;
  }
  Bytes report = utils::MakeReport(op::kLightingEffect);
  Put16(report, 2, *area);
  // The order of this array is the report layout, bytes 4-11. Brightness 4 is sent as 100, and
  // direction and random are reduced to 0 or 1.
  const uint8_t body[] = {Low8(a.effect_id),
                          Low8(a.brightness * 25),
                          Low8(a.color_count_1.color_r),
                          Low8(a.color_count_1.color_g),
                          Low8(a.color_count_1.color_b),
                          static_cast<uint8_t>(a.direction > 0 ? 1 : 0),
                          static_cast<uint8_t>(a.random > 0 ? 1 : 0),
                          Low8(a.speed)};
  std::copy(std::begin(body), std::end(body), report.begin() + 4);
  return SendOrLog(pid, sn, std::move(report), "Failed to set effect");
}

// Function 0 sends the material and the product's calibration bytes, 255 sends FF at byte 4, and
// any other function leaves that byte as MakeReport set it. The height goes out in each case.
std::optional<std::string> funcSetCalibration(const std::string& pid, const std::string& sn,
                                              const Function& f) {
  QLOG_DEBUG("Calibration cmd: function %lld material %lld height %lld",
             static_cast<long long>(f.calibration_function),
             static_cast<long long>(f.calibration_material),
             static_cast<long long>(f.calibration_height));
  Bytes report = utils::MakeReport(op::kCalibration);
  Put16(report, 2, f.calibration_function);
  if (f.calibration_function == 0) {
    report[4] = Low8(f.calibration_material);
    auto product = Atoi(pid);
    // Checked before the cast to 16 bits, where 65537 would turn into product 1.
    if (!product || *product < 0 || *product > 0xFFFF) {
      QLOG_ERROR("Failed to convert PID: %s", pid.c_str());
      return std::nullopt;
    }
    auto value = GetCalibrationValueByModel(static_cast<uint16_t>(*product), f.calibration_height,
                                            f.calibration_material);
    if (!value.ok()) {
      QLOG_ERROR("Failed to get calibration value %s", value.error().c_str());
      return std::nullopt;
    }
    // Fills bytes 7-9: material 12 at height 1 gives 34, 0x0C, 0x30.
    std::copy(value->begin(), value->end(), report.begin() + 7);
  } else if (f.calibration_function == 255) {
    report[4] = 0xFF;
  }
  report[5] = Low8(f.calibration_height);
  auto reply = Send(pid, sn, std::move(report));
  // A reply alone is not enough here: byte 6 must be 1 for the calibration to count as done.
  if (!reply || (*reply)[6] != 1) {
    QLOG_ERROR("Failed to set calibration");
    return std::nullopt;
  }
  return kTrue;
}

// Interface indexes are turned back into device values: sleep index 5 is sent as 255 and low-power
// index 3 as 30. An index the tables lack is sent as 0.
std::optional<std::string> funcSetPower(const std::string& pid, const std::string& sn,
                                        const Function& f) {
  Bytes report = utils::MakeReport(op::kPower);
  report[4] = Low8(timeToSleepDictRev(f.timetosleep));
  report[6] = Low8(lowPowerDictRev(f.lowpowertoshine));
  return SendOrLog(pid, sn, std::move(report), "Failed to set power");
}

std::optional<std::string> funcSetProfile(const std::string& pid, const std::string& sn,
                                          const Function& f) {
  // Stays null for a function outside the table, so each later use must test it.
  const ProfileRow* row = nullptr;
  for (const auto& r : kProfileRows) {
    if (r.function == f.profile_function) row = &r;
  }
  Bytes report = utils::MakeReport(row ? row->opcode : op::kNoProfileFunction,
                                   {row ? row->byte2 : uint8_t{0}});
  int64_t current_profile = 0;
  if (row && row->function == kSetCurrentProfileFunction) {
    // Only this function uses the parameter. It must be 1 to 256, because it is sent as one byte
    // counted from 0.
    if (f.profile_parameter < 1 || f.profile_parameter - 1 > 0xFF) {
      QLOG_ERROR("Profile parameter out of range: %lld",
                 static_cast<long long>(f.profile_parameter));
      return std::nullopt;
    }
    report[2] = Low8(f.profile_parameter - 1);
    // The record keeps the number counted from 1, while the report holds one less: parameter 3 is
    // sent as 2 and posted as 3. Other functions post 0.
    current_profile = f.profile_parameter;
  }
  if (!SendOrLog(pid, sn, std::move(report), "Failed to set profile")) return std::nullopt;
  // Reached only after the device replied, so a failed command posts no record. The result of the
  // post does not change the answer.
  if (row && row->record) {
    (void)service::sendKeyEventProfileReq(sn, row->record, 0, 0, 0, current_profile);
  }
  return kTrue;
}

// The listed bytes start at byte 2, so the 1 lands at byte 4 and the event at byte 5.
std::optional<std::string> funcKeyLog(const std::string& pid, const std::string& sn,
                                      const Function& f) {
  return SendOrLog(pid, sn,
                   utils::MakeReport(op::kKeyLog, {0x00, 0x00, 0x01, Low8(f.keylog_event)}),
                   "Failed to set key log state");
}

// The function's settings are not read: apart from its destination, the report is the same for
// each call.
std::optional<std::string> funcSetDeviceReset(const std::string& pid, const std::string& sn,
                                              const Function&) {
  Bytes report = utils::MakeReport(op::kDeviceReset);
  std::copy(kResetGuardWord.begin(), kResetGuardWord.end(), report.begin() + 4);
  return SendOrLog(pid, sn, std::move(report), "Failed to reset device");
}

}  // namespace vesk::mouse
