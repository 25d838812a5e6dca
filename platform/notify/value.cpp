/*
 * Reads a Value's variant by kind, renders values as one-line text for logs and test failures, and
 * ends an Observer's registration. The two Describe functions call each other, so nested
 * dictionaries print to their full depth. Observer's destructor and move assignment both go
 * through remove(), which may be called repeatedly.
 */
#include <cmath>
#include <cstdio>
#include <ostream>

#include "platform/notify/notify.h"

namespace platform::notify {

std::optional<std::int64_t> Value::asInt64() const {
  if (const auto* number = std::get_if<std::int64_t>(&data_)) return *number;
  return std::nullopt;
}

std::optional<double> Value::asDouble() const {
  if (const auto* number = std::get_if<double>(&data_)) return *number;
  return std::nullopt;
}

std::optional<bool> Value::asBool() const {
  if (const auto* flag = std::get_if<bool>(&data_)) return *flag;
  return std::nullopt;
}

std::optional<double> Value::asNumber() const {
  // Whole numbers beyond 2^53 may round here: 9007199254740993 becomes 9007199254740992.
  if (const auto* number = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*number);
  return asDouble();
}

namespace {

std::string Quote(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because with a signed char the bytes of non-ASCII text would be negative and pass
  // for control characters below.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string Describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kText:
      return Quote(*value.asText());
    case Value::Kind::kInt64:
      return "int64 " + std::to_string(*value.asInt64());
    case Value::Kind::kDouble: {
      char buf[40];
      // 17 significant digits tell any two doubles apart, so 0.1 prints as 0.10000000000000001
      // while 0.5 stays short.
      std::snprintf(buf, sizeof buf, "double %.17g", *value.asDouble());
      return buf;
    }
    case Value::Kind::kBool:
      return *value.asBool() ? "true" : "false";
    case Value::Kind::kDictionary:
      return Describe(*value.asDictionary());
  }
  return {};
}

std::string Describe(const Dictionary& dictionary) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : dictionary) {
    if (!first) out += ", ";
    first = false;
    out += Quote(key) + ": " + Describe(value);
  }
  return out + "}";
}

// GoogleTest finds this by argument lookup and uses it to print a Value in failed expectations.
void PrintTo(const Value& value, std::ostream* out) { *out << Describe(value); }

Observer& Observer::operator=(Observer&& other) noexcept {
  // Without this test, assigning an observer to itself would end its own registration.
  if (this != &other) {
    remove();
    registration_ = std::move(other.registration_);
  }
  return *this;
}

Observer::~Observer() { remove(); }

void Observer::remove() {
  if (!registration_) return;
  // Emptied before the call, so a nested or later remove() returns at the check above, while the
  // local keeps the registration until the call ends.
  auto registration = std::move(registration_);
  registration->remove();
}

}  // namespace platform::notify
