/*
 * Exchanges SMC keys with a backend that the client owns, chosen by openConnection. Number reads
 * go through fetchKeyBytes, are screened for empty and all-zero answers, and end in
 * DecodeSMCNumber. The fan mode and target writers fetch a key first to keep its type and size,
 * change its bytes and send it back through storeKeyBytes. Statuses are errno values, with 0 for
 * success. The in-memory backend records each fetch and store under its lock, so that tests can
 * check the exchanges.
 */
#include "zidi/HardwareInfo/Kit/SMC.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zidi {
namespace {

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string statusText(int status) { return std::strerror(status); }

// Checks the whole 32-byte array, not just dataSize bytes; this works because fetchKeyBytes clears
// the bytes past the data.
bool allZero(const SMCKeyValue& value) {
  for (auto byte : value.bytes) {
    if (byte != 0) return false;
  }
  return true;
}

// A number the SMC answered as an int, when it is a finite number in range.
std::optional<int> WholeNumber(std::optional<double> number) {
  // The range test has to come before the cast, since converting a NaN or an out-of-range double
  // to int is undefined.
  if (!number || !std::isfinite(*number) || *number < INT32_MIN || *number > INT32_MAX) return std::nullopt;
  return static_cast<int>(*number);
}

}  // namespace

int NullSMCBackend::fetchKeyBytes(SMCKeyValue&) { return ENODEV; }

int NullSMCBackend::storeKeyBytes(const SMCKeyValue&) { return ENODEV; }

int NullSMCBackend::close() { return ENODEV; }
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
  // Recorded before the failure lookup, so stored() also lists writes that were made to fail.
  stored_.push_back(value);
  if (auto failure = storeFailures_.find(value.key); failure != storeFailures_.end()) return failure->second;
  // operator[] creates an entry for a key not seen before; its empty key field marks it as new,
  // and only then is the data type taken from the written value.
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
  // An absent key is a success with no data, which readNumber turns into none without printing an
  // error.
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
  // The backend fills a separate reply, so a failed fetch leaves the caller's value as it was.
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
      // insert reports true only for a key not yet in the set. The lock covers just this step and
      // is released before printing.
      first = reported_.insert(key).second;
    }
    if (first) print("Error read(" + key + "): " + statusText(status));
    return std::nullopt;
  }
  if (value.dataSize == 0) return std::nullopt;
  // All-zero data counts as no reading, except for these three keys, where zero is a real answer:
  // automatic mode, or no fan forced.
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
  // The text is the 12 characters at offsets 4 to 15; the first four bytes are not part of it.
  for (int i = 4; i < 16; ++i) text += static_cast<char>(value.bytes[i]);
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) text.erase(text.begin());
  while (!text.empty() && isBlank(text.back())) text.pop_back();
  return text;
}

std::vector<std::string> SMC::listKeys() {
  // The count only decides whether to go on; its value does not limit the listing.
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
  // The data type stays empty because the key is not read first; the two bytes set dataSize to 2.
  FillSMCValue(value, "", {bytes[0], bytes[1]});
  return storeKeyBytes(value);
}

void SMC::storeFanMode(int fan, FanMode mode) {
  const std::string modeKey = "F" + std::to_string(fan) + "Md";
  // The read serves as a probe: without a readable mode key, the mode write is skipped and only
  // the forced mask is handled. A failed mode write returns before the mask is touched.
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
  // The mask has to fit the two bytes written below; an unreadable or out-of-range one counts as
  // 0, no fan forced.
  const int mask = current && *current >= 0 && *current <= 0xFFFF ? *current : 0;
  int newMask = mask;
  if (fan == 0 || fan == 1) {
    // Sets or clears only this fan's bit. With mask 1, forcing fan 1 gives 1 | 2 = 3; then making
    // fan 0 automatic gives 3 & ~1 = 2.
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
  // 4000 stands in as the limit when the fan's maximum cannot be read. A speed equal to the
  // maximum is accepted.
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
    // The float is copied in the host's byte order, the same way DecodeSMCNumber reads "flt "
    // back.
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
  // The bytes are zero by default, so this writes an empty two-byte mask, releasing the forced
  // fans together. The size must be set by hand because the key is not fetched first.
  value.dataSize = 2;
  if (int status = storeKeyBytes(value); status != 0) print("Error write: " + statusText(status));
}

int SMC::close() { return backend_->close(); }

}  // namespace zidi
