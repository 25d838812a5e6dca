#pragma once
// Client of the System Management Controller. On Linux the applesmc driver stands in for it:
// each temperature key it exposes (tempN_label / tempN_input in millidegrees) reads as an "sp78"
// value, "#KEY" as the driver's key count, and the fan keys map onto the driver's fan files (SMC
// fan f is the driver's fan f + 1):
//   "FfAc" fan_input, "FfMn" fan_min, "FfMx" fan_max, "FfTg" fan_output  (speeds, as "fpe2")
//   "FfMd" fan_manual (0 automatic, 1 forced, as "ui8 ")
//   "FS! " the forced mask over every fan's fan_manual, bit f for fan f (as "ui16")
//   "FNum" the number of fans (as "ui8 ")
// Of these only fan_min, fan_output and fan_manual can be written, and only by root: a write the
// kernel refuses is an exchange that fails with its errno.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zidi/HardwareInfo/Kit/SMCValue.h"

namespace zidi {

// Where the key bytes come from and go to. 0 is success; other statuses are errno values.
class SMCBackend {
 public:
  virtual ~SMCBackend() = default;
  virtual bool available() const = 0;
  virtual int fetchKeyBytes(SMCKeyValue& value) = 0;
  // Writes the value's data bytes under its key.
  virtual int storeKeyBytes(const SMCKeyValue& value) = 0;
  virtual std::vector<std::string> keys() = 0;
  // Ends the connection: every later exchange fails with EBADF.
  virtual int close() = 0;
};

// No SMC on this machine: every exchange fails with ENODEV.
class NullSMCBackend final : public SMCBackend {
 public:
  bool available() const override { return false; }
  int fetchKeyBytes(SMCKeyValue& value) override;
  int storeKeyBytes(const SMCKeyValue& value) override;
  std::vector<std::string> keys() override { return {}; }
  int close() override;
};

// The Linux applesmc driver's files under <root>/sys/devices/platform/applesmc.768.
class AppleSMCBackend final : public SMCBackend {
 public:
  explicit AppleSMCBackend(const std::filesystem::path& root);
  bool available() const override;
  int fetchKeyBytes(SMCKeyValue& value) override;
  int storeKeyBytes(const SMCKeyValue& value) override;
  std::vector<std::string> keys() override;
  int close() override;

 private:
  // Key to its tempN_input file.
  std::map<std::string, std::filesystem::path> temperatureInputs() const;
  // The driver's fans, in order: fan1 (SMC fan 0), fan2, ... as long as fanN_input exists.
  int fanCount() const;
  std::filesystem::path fanFile(int smcFan, std::string_view name) const;
  int fetchFanKey(SMCKeyValue& value) const;
  int storeFanKey(const SMCKeyValue& value) const;
  std::filesystem::path folder_;
  std::atomic<bool> closed_{false};
};

// Keys held in memory, for tests. A stored value replaces the key's bytes (its data type stays).
class FakeSMCBackend final : public SMCBackend {
 public:
  void set(const std::string& key, std::string dataType, std::vector<std::uint8_t> bytes);
  void failWith(const std::string& key, int status);
  void failStoreWith(const std::string& key, int status);
  bool available() const override { return true; }
  int fetchKeyBytes(SMCKeyValue& value) override;
  int storeKeyBytes(const SMCKeyValue& value) override;
  std::vector<std::string> keys() override;
  int close() override { return 0; }
  std::vector<std::string> fetched() const;
  // Every store, in order.
  std::vector<SMCKeyValue> stored() const;

 private:
  mutable std::mutex lock_;  // guards everything below
  std::map<std::string, SMCKeyValue> values_;
  std::map<std::string, int> failures_;
  std::map<std::string, int> storeFailures_;
  std::vector<std::string> fetched_;
  std::vector<SMCKeyValue> stored_;
};

enum class FanMode { automatic = 0, forced = 1 };

class SMC {
 public:
  explicit SMC(std::unique_ptr<SMCBackend> backend) : backend_(std::move(backend)) {}
  // The applesmc backend where the driver is present under `root`, else the null backend.
  static std::unique_ptr<SMC> openConnection(const std::filesystem::path& root);

  bool available() const { return backend_->available(); }
  // A key that cannot be read prints "Error read(KEY): <status>" the first time only: callers
  // try the same absent keys on every tick.
  std::optional<double> readNumber(const std::string& key);
  std::optional<std::string> readText(const std::string& key);
  std::vector<std::string> listKeys();
  int fetchKeyBytes(SMCKeyValue& value);
  // EINVAL for a key that is not four characters long.
  int storeKeyBytes(const SMCKeyValue& value);
  // n as "fpe2" (EINVAL outside 0..16383), written without reading the key first.
  int storeFanNumber(const std::string& key, int n);
  void storeFanMode(int fan, FanMode mode);
  void storeFanTarget(int fan, int speed);
  void restoreAutomaticFans();
  int close();

 private:
  std::unique_ptr<SMCBackend> backend_;
  std::mutex reportedMutex_;            // guards reported_
  std::set<std::string> reported_;      // keys whose read error was printed
};

}  // namespace zidi
