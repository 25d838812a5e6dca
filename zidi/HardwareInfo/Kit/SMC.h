#pragma once
// Read-only client of the System Management Controller. On Linux the applesmc driver stands in
// for it: each temperature key it exposes (tempN_label / tempN_input in millidegrees) reads as an
// "sp78" value, and "#KEY" as the driver's key count. Nothing is ever written.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zidi {

struct SMCKeyValue {
  std::string key;
  std::uint32_t dataSize = 0;
  std::string dataType;
  std::array<std::uint8_t, 32> bytes{};
};

// The data-type codes the client decodes, in table order.
enum class SMCValueFormat {
  ui8, ui16, ui32, sp1e, sp3c, sp5b, sp5a, sp69, sp78, sp87, sp96, spb4, spf0, flt, fpe2, fp2e, fds
};
// The code text of a format ("ui8 ", "sp78", "{fds").
std::string_view CodeOf(SMCValueFormat format);
std::optional<SMCValueFormat> FormatOf(std::string_view code);

// Decodes a key's bytes as SMC.readNumber does; none for codes that carry no number.
std::optional<double> DecodeSMCNumber(const SMCKeyValue& value);

// Where the key bytes come from. 0 is success; other statuses are errno values.
class SMCBackend {
 public:
  virtual ~SMCBackend() = default;
  virtual bool available() const = 0;
  virtual int fetchKeyBytes(SMCKeyValue& value) = 0;
  virtual std::vector<std::string> keys() = 0;
};

// No SMC on this machine: every exchange fails with ENODEV.
class NullSMCBackend final : public SMCBackend {
 public:
  bool available() const override { return false; }
  int fetchKeyBytes(SMCKeyValue& value) override;
  std::vector<std::string> keys() override { return {}; }
};

// The Linux applesmc driver's files under <root>/sys/devices/platform/applesmc.768.
class AppleSMCBackend final : public SMCBackend {
 public:
  explicit AppleSMCBackend(const std::filesystem::path& root);
  bool available() const override;
  int fetchKeyBytes(SMCKeyValue& value) override;
  std::vector<std::string> keys() override;

 private:
  // Key to its tempN_input file.
  std::map<std::string, std::filesystem::path> temperatureInputs() const;
  std::filesystem::path folder_;
};

// Keys held in memory, for tests.
class FakeSMCBackend final : public SMCBackend {
 public:
  void set(const std::string& key, std::string dataType, std::vector<std::uint8_t> bytes);
  void failWith(const std::string& key, int status);
  bool available() const override { return true; }
  int fetchKeyBytes(SMCKeyValue& value) override;
  std::vector<std::string> keys() override;
  std::vector<std::string> fetched() const;

 private:
  mutable std::mutex lock_;  // guards everything below
  std::map<std::string, SMCKeyValue> values_;
  std::map<std::string, int> failures_;
  std::vector<std::string> fetched_;
};

class SMC {
 public:
  explicit SMC(std::unique_ptr<SMCBackend> backend) : backend_(std::move(backend)) {}
  // The applesmc backend where the driver is present under `root`, else the null backend.
  static std::unique_ptr<SMC> openConnection(const std::filesystem::path& root);

  bool available() const { return backend_->available(); }
  std::optional<double> readNumber(const std::string& key);
  std::optional<std::string> readText(const std::string& key);
  std::vector<std::string> listKeys();
  int fetchKeyBytes(SMCKeyValue& value);

 private:
  std::unique_ptr<SMCBackend> backend_;
};

}  // namespace zidi
