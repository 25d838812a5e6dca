/*
 * Keeps typed settings under string keys and reads them back as the type the caller asks for.
 * Store holds no values of its own: its calls go through the Defaults it was given, and
 * MemoryDefaults is a backing that keeps them in a mutex-guarded map. A read copies the value out
 * first and converts the copy. The caller's default stands in for a missing key only; a stored
 * value that does not convert reads as false, 0 or empty text.
 */
#include "zidi/HardwareInfo/Kit/Store.h"

#include <charconv>

namespace zidi {

std::optional<DefaultsValue> MemoryDefaults::object(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing that points into the map once the lock is
  // released.
  return it->second;
}

void MemoryDefaults::setObject(const std::string& key, DefaultsValue value) {
  std::lock_guard<std::mutex> guard(lock_);
  // Replaces any earlier value, even one of another type.
  values_[key] = std::move(value);
}

void MemoryDefaults::removeObject(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  values_.erase(key);
}

std::vector<std::string> MemoryDefaults::keys() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> result;
  // The map is ordered, so the keys come out sorted.
  for (const auto& [key, value] : values_) result.push_back(key);
  return result;
}

bool Store::exists(const std::string& key) const { return defaults_.object(key).has_value(); }

void Store::remove(const std::string& key) { defaults_.removeObject(key); }

bool Store::boolValue(const std::string& key, bool defaultValue) const {
  auto value = defaults_.object(key);
  if (!value) return defaultValue;
  if (auto* flag = std::get_if<bool>(&*value)) return *flag;
  if (auto* number = std::get_if<std::int64_t>(&*value)) return *number != 0;
  // The match is exact: "TRUE" or "yes" reads as false.
  if (auto* text = std::get_if<std::string>(&*value)) return *text == "true" || *text == "1";
  return false;
}

std::optional<std::string> Store::textOf(const std::string& key) const {
  auto value = defaults_.object(key);
  if (!value) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&*value)) return *text;
  if (auto* number = std::get_if<std::int64_t>(&*value)) return std::to_string(*number);
  if (auto* flag = std::get_if<bool>(&*value)) return *flag ? "true" : "false";
  return std::nullopt;
}

std::string Store::stringValue(const std::string& key, const std::string& defaultValue) const {
  if (!exists(key)) return defaultValue;
  return textOf(key).value_or(std::string());
}

std::int64_t Store::intValue(const std::string& key, std::int64_t defaultValue) const {
  auto value = defaults_.object(key);
  if (!value) return defaultValue;
  if (auto* number = std::get_if<std::int64_t>(&*value)) return *number;
  if (auto* flag = std::get_if<bool>(&*value)) return *flag ? 1 : 0;
  if (auto* text = std::get_if<std::string>(&*value)) {
    std::int64_t parsed = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), parsed);
    // The whole text must be a number: "42" gives 42, while "42 " and "4.5" leave a rest and give
    // 0.
    if (error == std::errc() && end == text->data() + text->size()) return parsed;
  }
  return 0;
}

std::optional<std::vector<std::uint8_t>> Store::dataValue(const std::string& key) const {
  auto value = defaults_.object(key);
  if (!value) return std::nullopt;
  // No conversion here: a stored text or number is none, not its bytes.
  if (auto* data = std::get_if<std::vector<std::uint8_t>>(&*value)) return *data;
  return std::nullopt;
}

void Store::setBool(const std::string& key, bool value) { defaults_.setObject(key, value); }
void Store::setString(const std::string& key, const std::string& value) {
  defaults_.setObject(key, value);
}
void Store::setInt(const std::string& key, std::int64_t value) { defaults_.setObject(key, value); }
void Store::setData(const std::string& key, const std::vector<std::uint8_t>& value) {
  defaults_.setObject(key, value);
}

void Store::removeAll() {
  // keys() returns a snapshot, so removing entries does not disturb the loop.
  for (const auto& key : defaults_.keys()) defaults_.removeObject(key);
}

}  // namespace zidi
