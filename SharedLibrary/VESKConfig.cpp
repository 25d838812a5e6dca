/*
 * Looks up one top-level key in config.json and narrows the stored JSON to a whole number, a text
 * or a port. A lookup goes from path to size-limited read to parse to find, and the first step
 * that fails returns a ConfigError; malformed JSON is reported that way too, not by an exception.
 */
#include "SharedLibrary/VESKConfig.h"

#include <limits>

#include "qyx/config.h"
#include "qyx/file_read.h"

namespace vesk::shared {

namespace {

ConfigError ParseError() { return ConfigError{kCouldNotParseJson, kConfigErrorCode}; }

}  // namespace

std::optional<long long> ConfigValue::asInteger() const {
  if (!value_ || !value_->is_number_integer()) return std::nullopt;
  if (value_->is_number_unsigned()) {
    auto u = value_->get<unsigned long long>();
    // A larger unsigned number would turn negative in the cast: 18446744073709551615 would come
    // back as -1.
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  return value_->get<long long>();
}

std::optional<std::string> ConfigValue::asText() const {
  if (!value_ || !value_->is_string()) return std::nullopt;
  return value_->get<std::string>();
}

std::optional<std::uint16_t> FrameworkPort(const ConfigValue& value) {
  const auto text = value.asText();
  if (!text) return std::nullopt;
  const auto port = qyx::config::ParsePort(std::string_view(*text));
  if (!port) return std::nullopt;
  return *port;
}

std::optional<std::uint16_t> FrameworkPort() {
  return FrameworkPort(VESKConfig::readConfigValue(qyx::config::kFrameworkPortKey));
}

ConfigValue VESKConfig::readConfigValue(std::string_view key) {
  auto path = qyx::config::GetApplicationSupportPath("VESK/config.json");
  if (!path) return ConfigError{kApplicationSupportNotFound, kConfigErrorCode};

  // Non-blocking and regular files only: a FIFO in the file's place must not hang the caller.
  auto text = qyx::ReadRegularFile(path.value(), kMaxFileSize);
  if (!text) return ParseError();
  // With exceptions off, a syntax error yields a discarded value, which the next test turns into
  // the parse error.
  nlohmann::json document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return ParseError();
  auto found = document.find(std::string(key));
  if (found == document.end()) return ParseError();
  return ConfigValue(std::move(*found));
}

}  // namespace vesk::shared
