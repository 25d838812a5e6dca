// The applesmc driver's files read and written as SMC keys.
#include <algorithm>
#include <cerrno>
#include <cmath>

#include "zidi/HardwareInfo/Kit/SMC.h"
#include "zidi/HardwareInfo/Kit/SysFiles.h"

namespace zidi {
namespace {

// Kept relative on purpose: joining an absolute path with operator/ would discard the root it is
// joined to.
const std::filesystem::path kAppleSMCFolder = "sys/devices/platform/applesmc.768";

// The fan keys "F<f><suffix>" and the driver's file of fan f + 1 behind each.
struct FanKeyRow {
  std::string_view suffix;
  std::string_view file;
  std::string_view dataType;
  bool writable;  // the driver's file takes writes (root only)
};
// The digit in a key counts from 0 and the driver's files from 1, so "F0Mx" is read from fan1_max
// and "F1Tg" from fan2_output.
constexpr FanKeyRow kFanKeys[] = {
    {"Ac", "input", "fpe2", false}, {"Mn", "min", "fpe2", true},   {"Mx", "max", "fpe2", false},
    {"Tg", "output", "fpe2", true}, {"Md", "manual", "ui8 ", true},
};

struct FanKey {
  int fan;
  const FanKeyRow* row;
};

// Accepts exactly four characters with one decimal digit for the fan, so fans 0 to 9 can be named.
// The returned row points into the constant table and stays valid for the whole run.
std::optional<FanKey> ParseFanKey(std::string_view key) {
  if (key.size() != 4 || key[0] != 'F' || key[1] < '0' || key[1] > '9') return std::nullopt;
  for (const auto& row : kFanKeys) {
    if (key.substr(2) == row.suffix) return FanKey{key[1] - '0', &row};
  }
  return std::nullopt;
}

}  // namespace

AppleSMCBackend::AppleSMCBackend(const std::filesystem::path& root)
    : folder_(root / kAppleSMCFolder) {}

bool AppleSMCBackend::available() const {
  // The error_code overload makes a failed lookup count as "not there" instead of throwing.
  std::error_code error;
  return std::filesystem::is_directory(folder_, error);
}

// Maps each four-character sensor label to the file with its reading: temp3_label holding "TC0P"
// yields TC0P and temp3_input. The length test demands at least one character between "temp" and
// "_label" (4 + 6 = 10). When two files carry the same label, emplace keeps the first one listed.
std::map<std::string, std::filesystem::path> AppleSMCBackend::temperatureInputs() const {
  std::map<std::string, std::filesystem::path> inputs;
  for (const auto& name : ListFolder(folder_)) {
    if (name.rfind("temp", 0) != 0 || name.size() <= 10 || name.substr(name.size() - 6) != "_label") {
      continue;
    }
    auto label = ReadSysText(folder_ / name);
    if (!label || label->size() != 4) continue;
    inputs.emplace(*label, folder_ / (name.substr(0, name.size() - 6) + "_input"));
  }
  return inputs;
}

// Counts upwards from fan1_input and stops at the first gap, so a fan after a missing number is
// not counted. Ten is the limit because a fan key has room for one digit.
int AppleSMCBackend::fanCount() const {
  int count = 0;
  std::error_code error;
  while (count < 10 && std::filesystem::exists(fanFile(count, "input"), error)) ++count;
  return count;
}

std::filesystem::path AppleSMCBackend::fanFile(int smcFan, std::string_view name) const {
  return folder_ / ("fan" + std::to_string(smcFan + 1) + "_" + std::string(name));
}

int AppleSMCBackend::fetchFanKey(SMCKeyValue& value) const {
  if (value.key == kFanCountKey) {
    FillSMCValue(value, "ui8 ", {static_cast<std::uint8_t>(fanCount())});
    return 0;
  }
  if (value.key == kForcedMaskKey) {
    int fans = fanCount();
    if (fans == 0) return ENOENT;
    // Bit n stands for fan n: fans 0 and 2 in manual mode give 1 + 4 = 5, stored high byte first
    // as 00 05. A fan whose manual file cannot be read leaves its bit clear.
    unsigned mask = 0;
    for (int fan = 0; fan < fans; ++fan) {
      auto manual = ReadSysInteger(fanFile(fan, "manual"));
      if (manual && *manual != 0) mask |= 1u << fan;
    }
    FillSMCValue(value, "ui16", {static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask & 0xFF)});
    return 0;
  }
  auto fanKey = ParseFanKey(value.key);
  if (!fanKey) return ENOENT;
  auto path = fanFile(fanKey->fan, fanKey->row->file);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return ENOENT;
  auto number = ReadSysInteger(path);
  if (!number) return EIO;
  if (fanKey->row->dataType == "ui8 ") {
    FillSMCValue(value, "ui8 ", {static_cast<std::uint8_t>(*number != 0 ? 1 : 0)});
  } else {
    // Clamped while still 64 bits wide, so a negative or oversized reading becomes the nearest
    // limit before it is narrowed to int.
    auto bytes = Fpe2Bytes(static_cast<int>(std::clamp<std::int64_t>(*number, 0, kMaxFpe2)));
    FillSMCValue(value, "fpe2", {bytes[0], bytes[1]});
  }
  return 0;
}

int AppleSMCBackend::storeFanKey(const SMCKeyValue& value) const {
  if (value.key == kForcedMaskKey) {
    int fans = fanCount();
    if (fans == 0) return ENOENT;
    unsigned mask = (static_cast<unsigned>(value.bytes[0]) << 8) | value.bytes[1];
    // Every counted fan is written, including those whose bit is clear: mask 5 with three fans
    // writes 1, 0, 1. Bits beyond the fan count are ignored. The first failed write ends the loop,
    // and fans already written keep their new mode.
    for (int fan = 0; fan < fans; ++fan) {
      if (int status = WriteSysFile(fanFile(fan, "manual"), (mask >> fan) & 1u ? "1\n" : "0\n"); status != 0) {
        return status;
      }
    }
    return 0;
  }
  auto fanKey = ParseFanKey(value.key);
  // The fan count is a known key that takes no writes, hence EPERM; a key that is not recognised
  // gets ENOENT.
  if (!fanKey) return value.key == kFanCountKey ? EPERM : ENOENT;
  if (!fanKey->row->writable) return EPERM;
  int number = fanKey->row->dataType == "ui8 " ? value.bytes[0] : Fpe2Value(value);
  return WriteSysFile(fanFile(fanKey->fan, fanKey->row->file), std::to_string(number) + "\n");
}

int AppleSMCBackend::storeKeyBytes(const SMCKeyValue& value) {
  if (closed_) return EBADF;
  if (!available()) return ENODEV;
  if (value.key == "#KEY" || value.key.rfind('T', 0) == 0) return EPERM;  // the driver's read-only keys
  return storeFanKey(value);
}

// The atomic exchange lets one caller succeed even when several close at once; later calls get
// EBADF, as do reads and writes from then on.
int AppleSMCBackend::close() { return closed_.exchange(true) ? EBADF : 0; }

int AppleSMCBackend::fetchKeyBytes(SMCKeyValue& value) {
  if (closed_) return EBADF;
  if (!available()) return ENODEV;
  if (value.key == kFanCountKey || value.key == kForcedMaskKey || ParseFanKey(value.key)) {
    return fetchFanKey(value);
  }
  if (value.key == "#KEY") {
    auto count = ReadSysInteger(folder_ / "key_count");
    if (!count || *count < 0 || *count > UINT32_MAX) return ENOENT;
    value.dataSize = 4;
    value.dataType = "ui32";
    value.bytes = {};
    // Most significant byte first: a count of 300 (0x12C) becomes 00 00 01 2C.
    for (int i = 0; i < 4; ++i) value.bytes[i] = static_cast<std::uint8_t>(*count >> (24 - 8 * i));
    return 0;
  }
  auto inputs = temperatureInputs();
  auto input = inputs.find(value.key);
  if (input == inputs.end()) return ENOENT;
  auto milli = ReadSysInteger(input->second);
  if (!milli) return EIO;
  // The driver has decoded the key already; encode it back as the SMC's own sp78 bytes.
  double scaled = std::round(static_cast<double>(*milli) * 256.0 / 1000.0);
  // sp78 is a signed word in 1/256 degree: 45500 millidegrees scale to 11648, or 0x2D80, stored as
  // 2D 80. The range check must precede the cast, because converting a double that does not fit is
  // undefined.
  if (scaled < INT16_MIN || scaled > INT16_MAX) return ERANGE;
  auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
  value.dataSize = 2;
  value.dataType = "sp78";
  value.bytes = {};
  value.bytes[0] = static_cast<std::uint8_t>(word >> 8);
  value.bytes[1] = static_cast<std::uint8_t>(word & 0xFF);
  return 0;
}

// Lists the temperature labels alone, in the map's sorted order; the fan keys and "#KEY" can be
// fetched but do not appear here.
std::vector<std::string> AppleSMCBackend::keys() {
  std::vector<std::string> keys;
  for (const auto& [key, path] : temperatureInputs()) keys.push_back(key);
  return keys;
}

}  // namespace zidi
