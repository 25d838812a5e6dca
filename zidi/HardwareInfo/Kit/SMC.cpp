#include "Kit/SMC.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Kit/SysFiles.h"

namespace zidi {
namespace {

struct FormatRow {
  SMCValueFormat format;
  std::string_view code;
  int fractionBits;  // for the signed fixed-point codes; -1 for the others
};

constexpr FormatRow kFormats[] = {
    {SMCValueFormat::ui8, "ui8 ", -1},  {SMCValueFormat::ui16, "ui16", -1},
    {SMCValueFormat::ui32, "ui32", -1}, {SMCValueFormat::sp1e, "sp1e", 14},
    {SMCValueFormat::sp3c, "sp3c", 12}, {SMCValueFormat::sp5b, "sp5b", 11},
    {SMCValueFormat::sp5a, "sp5a", 10}, {SMCValueFormat::sp69, "sp69", 9},
    {SMCValueFormat::sp78, "sp78", 8},  {SMCValueFormat::sp87, "sp87", 7},
    {SMCValueFormat::sp96, "sp96", 6},  {SMCValueFormat::spb4, "spb4", 4},
    {SMCValueFormat::spf0, "spf0", 0},  {SMCValueFormat::flt, "flt ", -1},
    {SMCValueFormat::fpe2, "fpe2", -1}, {SMCValueFormat::fp2e, "fp2e", -1},
    {SMCValueFormat::fds, "{fds", -1},
};

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string statusText(int status) { return std::strerror(status); }

bool allZero(const SMCKeyValue& value) {
  for (auto byte : value.bytes) {
    if (byte != 0) return false;
  }
  return true;
}

const std::filesystem::path kAppleSMCFolder = "sys/devices/platform/applesmc.768";

// The fan keys "F<f><suffix>" and the driver's file of fan f + 1 behind each.
struct FanKeyRow {
  std::string_view suffix;
  std::string_view file;
  std::string_view dataType;
  bool writable;  // the driver's file takes writes (root only)
};
constexpr FanKeyRow kFanKeys[] = {
    {"Ac", "input", "fpe2", false}, {"Mn", "min", "fpe2", true},   {"Mx", "max", "fpe2", false},
    {"Tg", "output", "fpe2", true}, {"Md", "manual", "ui8 ", true},
};
constexpr std::string_view kForcedMaskKey = "FS! ";
constexpr std::string_view kFanCountKey = "FNum";
constexpr int kMaxFpe2 = 16383;

struct FanKey {
  int fan;
  const FanKeyRow* row;
};

std::optional<FanKey> ParseFanKey(std::string_view key) {
  if (key.size() != 4 || key[0] != 'F' || key[1] < '0' || key[1] > '9') return std::nullopt;
  for (const auto& row : kFanKeys) {
    if (key.substr(2) == row.suffix) return FanKey{key[1] - '0', &row};
  }
  return std::nullopt;
}

void Fill(SMCKeyValue& value, std::string_view dataType, std::initializer_list<std::uint8_t> bytes) {
  value.dataType = std::string(dataType);
  value.dataSize = static_cast<std::uint32_t>(bytes.size());
  value.bytes = {};
  std::size_t i = 0;
  for (auto byte : bytes) value.bytes[i++] = byte;
}

// n (0..16383) as the unsigned two-fraction-bit "fpe2" bytes.
std::array<std::uint8_t, 2> Fpe2Bytes(int n) {
  return {static_cast<std::uint8_t>(n / 64), static_cast<std::uint8_t>((n * 4) % 256)};
}

int Fpe2Value(const SMCKeyValue& value) { return value.bytes[0] * 64 + value.bytes[1] / 4; }

// A number the SMC answered as an int, when it is a finite number in range.
std::optional<int> WholeNumber(std::optional<double> number) {
  if (!number || !std::isfinite(*number) || *number < INT32_MIN || *number > INT32_MAX) return std::nullopt;
  return static_cast<int>(*number);
}

}  // namespace

std::string_view CodeOf(SMCValueFormat format) {
  for (const auto& row : kFormats) {
    if (row.format == format) return row.code;
  }
  return {};
}

std::optional<SMCValueFormat> FormatOf(std::string_view code) {
  for (const auto& row : kFormats) {
    if (row.code == code) return row.format;
  }
  return std::nullopt;
}

std::optional<double> DecodeSMCNumber(const SMCKeyValue& value) {
  const auto& b = value.bytes;
  for (const auto& row : kFormats) {
    if (row.code != value.dataType) continue;
    std::uint16_t word = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    if (row.fractionBits >= 0) {
      // The sp codes are signed fixed point: 0xFF 0x00 in "sp78" is -1 degree, not 255.
      return std::ldexp(static_cast<double>(static_cast<std::int16_t>(word)), -row.fractionBits);
    }
    switch (row.format) {
      case SMCValueFormat::ui8:
        return static_cast<double>(b[0]);
      case SMCValueFormat::ui16:
        return static_cast<double>(word);
      case SMCValueFormat::ui32:
        return static_cast<double>((static_cast<std::uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
      case SMCValueFormat::flt: {
        float number;
        std::memcpy(&number, b.data(), sizeof number);
        return static_cast<double>(number);
      }
      case SMCValueFormat::fpe2:
        return static_cast<double>(b[0] * 64 + b[1] / 4);
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

int NullSMCBackend::fetchKeyBytes(SMCKeyValue&) { return ENODEV; }

int NullSMCBackend::storeKeyBytes(const SMCKeyValue&) { return ENODEV; }

int NullSMCBackend::close() { return ENODEV; }

AppleSMCBackend::AppleSMCBackend(const std::filesystem::path& root)
    : folder_(root / kAppleSMCFolder) {}

bool AppleSMCBackend::available() const {
  std::error_code error;
  return std::filesystem::is_directory(folder_, error);
}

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
    Fill(value, "ui8 ", {static_cast<std::uint8_t>(fanCount())});
    return 0;
  }
  if (value.key == kForcedMaskKey) {
    int fans = fanCount();
    if (fans == 0) return ENOENT;
    unsigned mask = 0;
    for (int fan = 0; fan < fans; ++fan) {
      auto manual = ReadSysInteger(fanFile(fan, "manual"));
      if (manual && *manual != 0) mask |= 1u << fan;
    }
    Fill(value, "ui16", {static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask & 0xFF)});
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
    Fill(value, "ui8 ", {static_cast<std::uint8_t>(*number != 0 ? 1 : 0)});
  } else {
    auto bytes = Fpe2Bytes(static_cast<int>(std::clamp<std::int64_t>(*number, 0, kMaxFpe2)));
    Fill(value, "fpe2", {bytes[0], bytes[1]});
  }
  return 0;
}

int AppleSMCBackend::storeFanKey(const SMCKeyValue& value) const {
  if (value.key == kForcedMaskKey) {
    int fans = fanCount();
    if (fans == 0) return ENOENT;
    unsigned mask = (static_cast<unsigned>(value.bytes[0]) << 8) | value.bytes[1];
    for (int fan = 0; fan < fans; ++fan) {
      if (int status = WriteSysFile(fanFile(fan, "manual"), (mask >> fan) & 1u ? "1\n" : "0\n"); status != 0) {
        return status;
      }
    }
    return 0;
  }
  auto fanKey = ParseFanKey(value.key);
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
  if (scaled < INT16_MIN || scaled > INT16_MAX) return ERANGE;
  auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
  value.dataSize = 2;
  value.dataType = "sp78";
  value.bytes = {};
  value.bytes[0] = static_cast<std::uint8_t>(word >> 8);
  value.bytes[1] = static_cast<std::uint8_t>(word & 0xFF);
  return 0;
}

std::vector<std::string> AppleSMCBackend::keys() {
  std::vector<std::string> keys;
  for (const auto& [key, path] : temperatureInputs()) keys.push_back(key);
  return keys;
}

void FakeSMCBackend::set(const std::string& key, std::string dataType, std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  SMCKeyValue value;
  value.key = key;
  value.dataType = std::move(dataType);
  value.dataSize = static_cast<std::uint32_t>(bytes.size());
  for (std::size_t i = 0; i < bytes.size() && i < value.bytes.size(); ++i) value.bytes[i] = bytes[i];
  values_[key] = value;
}

void FakeSMCBackend::failWith(const std::string& key, int status) {
  std::lock_guard<std::mutex> guard(lock_);
  failures_[key] = status;
}

void FakeSMCBackend::failStoreWith(const std::string& key, int status) {
  std::lock_guard<std::mutex> guard(lock_);
  storeFailures_[key] = status;
}

int FakeSMCBackend::storeKeyBytes(const SMCKeyValue& value) {
  std::lock_guard<std::mutex> guard(lock_);
  stored_.push_back(value);
  if (auto failure = storeFailures_.find(value.key); failure != storeFailures_.end()) return failure->second;
  auto& held = values_[value.key];
  if (held.key.empty()) {
    held.key = value.key;
    held.dataType = value.dataType;
  }
  held.dataSize = value.dataSize;
  held.bytes = value.bytes;
  return 0;
}

std::vector<SMCKeyValue> FakeSMCBackend::stored() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stored_;
}

int FakeSMCBackend::fetchKeyBytes(SMCKeyValue& value) {
  std::lock_guard<std::mutex> guard(lock_);
  fetched_.push_back(value.key);
  if (auto failure = failures_.find(value.key); failure != failures_.end()) return failure->second;
  auto it = values_.find(value.key);
  if (it == values_.end()) {
    value.dataSize = 0;
    value.dataType.clear();
    return 0;
  }
  value = it->second;
  return 0;
}

std::vector<std::string> FakeSMCBackend::keys() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : values_) keys.push_back(key);
  return keys;
}

std::vector<std::string> FakeSMCBackend::fetched() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fetched_;
}

std::unique_ptr<SMC> SMC::openConnection(const std::filesystem::path& root) {
  auto applesmc = std::make_unique<AppleSMCBackend>(root);
  if (applesmc->available()) return std::make_unique<SMC>(std::move(applesmc));
  return std::make_unique<SMC>(std::make_unique<NullSMCBackend>());
}

int SMC::fetchKeyBytes(SMCKeyValue& value) {
  if (value.key.size() != 4) return EINVAL;
  SMCKeyValue reply;
  reply.key = value.key;
  int status = backend_->fetchKeyBytes(reply);
  if (status != 0) return status;
  value.dataSize = reply.dataSize;
  value.dataType = reply.dataType.substr(0, 4);
  value.bytes = {};
  for (std::size_t i = 0; i < reply.dataSize && i < value.bytes.size(); ++i) value.bytes[i] = reply.bytes[i];
  return 0;
}

std::optional<double> SMC::readNumber(const std::string& key) {
  SMCKeyValue value;
  value.key = key;
  int status = fetchKeyBytes(value);
  if (status != 0) {
    bool first = false;
    {
      std::lock_guard<std::mutex> guard(reportedMutex_);
      first = reported_.insert(key).second;
    }
    if (first) print("Error read(" + key + "): " + statusText(status));
    return std::nullopt;
  }
  if (value.dataSize == 0) return std::nullopt;
  if (allZero(value) && key != "FS! " && key != "F0Md" && key != "F1Md") return std::nullopt;
  return DecodeSMCNumber(value);
}

std::optional<std::string> SMC::readText(const std::string& key) {
  SMCKeyValue value;
  value.key = key;
  int status = fetchKeyBytes(value);
  if (status != 0) {
    print("Error read(): " + statusText(status));
    return std::nullopt;
  }
  if (value.dataSize == 0 || allZero(value)) return std::nullopt;
  if (value.dataType != "{fds") {
    print("unsupported data type " + value.dataType + " for key: " + key);
    return std::nullopt;
  }
  std::string text;
  for (int i = 4; i < 16; ++i) text += static_cast<char>(value.bytes[i]);
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) text.erase(text.begin());
  while (!text.empty() && isBlank(text.back())) text.pop_back();
  return text;
}

std::vector<std::string> SMC::listKeys() {
  auto count = readNumber("#KEY");
  if (!count) {
    print("ERROR no keys count found");
    return {};
  }
  // The driver gives keys by name, not by index; the listing is those it exposes.
  return backend_->keys();
}

int SMC::storeKeyBytes(const SMCKeyValue& value) {
  if (value.key.size() != 4) return EINVAL;
  return backend_->storeKeyBytes(value);
}

int SMC::storeFanNumber(const std::string& key, int n) {
  if (n < 0 || n > kMaxFpe2) return EINVAL;
  SMCKeyValue value;
  value.key = key;
  auto bytes = Fpe2Bytes(n);
  Fill(value, "", {bytes[0], bytes[1]});
  return storeKeyBytes(value);
}

void SMC::storeFanMode(int fan, FanMode mode) {
  const std::string modeKey = "F" + std::to_string(fan) + "Md";
  if (readNumber(modeKey)) {
    SMCKeyValue value;
    value.key = modeKey;
    if (int status = fetchKeyBytes(value); status != 0) {
      print("Error read fan mode: " + statusText(status));
      return;
    }
    value.bytes = {};
    value.bytes[0] = static_cast<std::uint8_t>(mode);
    if (int status = storeKeyBytes(value); status != 0) {
      print("Error write: " + statusText(status));
      return;
    }
  }
  auto current = WholeNumber(readNumber(std::string(kForcedMaskKey)));
  const int mask = current && *current >= 0 && *current <= 0xFFFF ? *current : 0;
  int newMask = mask;
  if (fan == 0 || fan == 1) {
    newMask = mode == FanMode::forced ? (mask | (1 << fan)) : (mask & ~(1 << fan));
  }
  if (newMask == mask) return;
  SMCKeyValue value;
  value.key = std::string(kForcedMaskKey);
  if (int status = fetchKeyBytes(value); status != 0) {
    print("Error read fan mode: " + statusText(status));
    return;
  }
  value.bytes = {};
  value.bytes[0] = static_cast<std::uint8_t>(newMask >> 8);  // 0 for the masks of fans 0 and 1
  value.bytes[1] = static_cast<std::uint8_t>(newMask & 0xFF);
  if (int status = storeKeyBytes(value); status != 0) print("Error write: " + statusText(status));
}

void SMC::storeFanTarget(int fan, int speed) {
  const std::string prefix = "F" + std::to_string(fan);
  const int maximum = WholeNumber(readNumber(prefix + "Mx")).value_or(4000);
  if (maximum < speed) {
    print("new fan speed (" + std::to_string(speed) + ") is more than maximum speed (" + std::to_string(maximum) + ")");
    return;
  }
  SMCKeyValue value;
  value.key = prefix + "Tg";
  if (int status = fetchKeyBytes(value); status != 0) {
    print("Error read fan value: " + statusText(status));
    return;
  }
  if (value.dataType == "flt ") {
    const float number = static_cast<float>(speed);
    std::memcpy(value.bytes.data(), &number, sizeof number);
  } else if (value.dataType == "fpe2") {
    if (speed < 0 || speed > kMaxFpe2) {
      print("Error write: " + statusText(EINVAL));
      return;
    }
    auto bytes = Fpe2Bytes(speed);
    value.bytes[0] = bytes[0];
    value.bytes[1] = bytes[1];
    value.bytes[2] = 0;
    value.bytes[3] = 0;
  }
  if (int status = storeKeyBytes(value); status != 0) print("Error write: " + statusText(status));
}

void SMC::restoreAutomaticFans() {
  SMCKeyValue value;
  value.key = std::string(kForcedMaskKey);
  value.dataSize = 2;
  if (int status = storeKeyBytes(value); status != 0) print("Error write: " + statusText(status));
}

int SMC::close() { return backend_->close(); }

}  // namespace zidi
