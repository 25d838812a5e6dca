/*
 * Looks up one top-level key in a JSON file under the application support directory and hands back
 * its value or an error. Each call reads and parses the file again, so edits are seen at the next
 * call and nothing is cached here. An unreadable or oversized file, bad JSON, a document that is
 * not an object and a missing key all give the same parse error; a path that cannot be found has
 * its own.
 */
#include "SharedLibrary/Config/VESKConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "qyx/config.h"

namespace vesk::shared {

namespace {

ConfigError ParseError() { return ConfigError{kCouldNotParseJson, kConfigErrorCode}; }

// The whole file, or nothing when it cannot be read or exceeds `limit` bytes.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it took any data, so it is simply tried again.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    // Checked before appending, so data does not grow past the limit; a file of exactly `limit`
    // bytes is still accepted.
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      ok = false;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

}  // namespace

// The JSON library keeps parsed non-negative integers as unsigned, so values above
// 9223372036854775807 are refused here instead of wrapping to negative. A number written as 1.0 is
// not an integer and gives nothing.
std::optional<long long> ConfigValue::asInteger() const {
  if (!value_ || !value_->is_number_integer()) return std::nullopt;
  if (value_->is_number_unsigned()) {
    auto u = value_->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  return value_->get<long long>();
}

std::optional<std::string> ConfigValue::asText() const {
  if (!value_ || !value_->is_string()) return std::nullopt;
  return value_->get<std::string>();
}

ConfigValue VESKConfig::readConfigValue(std::string_view key) {
  auto path = qyx::config::GetApplicationSupportPath("VESK/config.json");
  if (!path) return ConfigError{kApplicationSupportNotFound, kConfigErrorCode};

  auto text = ReadSmallFile(path.value(), kMaxFileSize);
  if (!text) return ParseError();
  // With exceptions off, bad JSON comes back as a discarded value, which the next line tests.
  nlohmann::json document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return ParseError();
  auto found = document.find(std::string(key));
  if (found == document.end()) return ParseError();
  return ConfigValue(std::move(*found));
}

}  // namespace vesk::shared
