#pragma once
// User defaults of the hardware monitor. The host binds the store to its settings (the tray
// application to QSettings); MemoryDefaults keeps them in memory for the test host and tests.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zidi {

// The typed values a defaults store holds.
using DefaultsValue = std::variant<bool, std::int64_t, std::string, std::vector<std::uint8_t>>;

class Defaults {
 public:
  virtual ~Defaults() = default;
  virtual std::optional<DefaultsValue> object(const std::string& key) const = 0;
  virtual void setObject(const std::string& key, DefaultsValue value) = 0;
  virtual void removeObject(const std::string& key) = 0;
  virtual std::vector<std::string> keys() const = 0;
};

class MemoryDefaults final : public Defaults {
 public:
  std::optional<DefaultsValue> object(const std::string& key) const override;
  void setObject(const std::string& key, DefaultsValue value) override;
  void removeObject(const std::string& key) override;
  std::vector<std::string> keys() const override;

 private:
  mutable std::mutex lock_;  // guards values_
  std::map<std::string, DefaultsValue> values_;
};

class Store {
 public:
  explicit Store(Defaults& defaults) : defaults_(defaults) {}

  bool exists(const std::string& key) const;
  void remove(const std::string& key);
  // A stored value of another type converts as settings do: "true"/"1" texts and non-zero
  // numbers are true, whole-number texts read as integers, numbers print as texts.
  bool boolValue(const std::string& key, bool defaultValue) const;
  std::string stringValue(const std::string& key, const std::string& defaultValue) const;
  std::int64_t intValue(const std::string& key, std::int64_t defaultValue) const;
  std::optional<std::vector<std::uint8_t>> dataValue(const std::string& key) const;
  // The text of a stored value, or none when it has no text form (data).
  std::optional<std::string> textOf(const std::string& key) const;

  void setBool(const std::string& key, bool value);
  void setString(const std::string& key, const std::string& value);
  void setInt(const std::string& key, std::int64_t value);
  void setData(const std::string& key, const std::vector<std::uint8_t>& value);
  void removeAll();

 private:
  Defaults& defaults_;
};

}  // namespace zidi
