/*
 * Decodes a hub power update into DevicePowerRawData, or returns an error that names the faulty
 * member. The text overload parses the frame and hands the object to the JSON overload, which
 * reads each member through WholeNumber or Boolean. The first failure ends the decoding, so a
 * partly filled record is never returned.
 */
#include "zidi/Model/DevicePowerRawData.h"

#include <cmath>
#include <limits>

#include "zidi/FrameworkMessage.h"

namespace zidi {
namespace {

using nlohmann::json;

// A member that is absent or null gives nothing; a member of another type is an error.
template <typename T>
using Member = qyx::Result<std::optional<T>>;

Member<std::int64_t> WholeNumber(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::int64_t>();
  if (found->is_number_integer()) {
    // is_number_integer also holds for unsigned values, and converting one above the signed
    // maximum would wrap: 2^63 would become negative.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return qyx::Error{std::string("\"") + key + "\" does not fit a whole number"};
    }
    return std::optional<std::int64_t>(found->get<std::int64_t>());
  }
  // 57.0 is accepted as 57, while 57.5 is refused. The lower bound is inclusive because -2^63 is
  // itself a valid 64-bit value.
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // 2^63 is the first double past the range.
    if (std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0 &&
        value < 9223372036854775808.0) {
      return std::optional<std::int64_t>(static_cast<std::int64_t>(value));
    }
    return qyx::Error{std::string("\"") + key + "\" is not a whole number"};
  }
  return qyx::Error{std::string("\"") + key + "\" is not a number"};
}

Member<bool> Boolean(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<bool>();
  // Numbers and text are not converted, so 1 or "true" is an error.
  if (!found->is_boolean()) return qyx::Error{std::string("\"") + key + "\" is not a boolean"};
  return std::optional<bool>(found->get<bool>());
}

}  // namespace

qyx::Result<DevicePowerRawData> DecodeDevicePowerRawData(const json& object) {
  if (!object.is_object()) return qyx::Error{"power update is not a JSON object"};
  DevicePowerRawData raw;
  const auto pid = object.find("modelNumber");
  if (pid == object.end() || pid->is_null()) return qyx::Error{"\"modelNumber\" is missing"};
  if (!pid->is_string()) return qyx::Error{"\"modelNumber\" is not text"};
  raw.pid = pid->get<std::string>();
  // Declared in the order modelNumber, powerStatus, isDeviceAlive, isHPC, isCharging, levels,
  // isLowBattery: the first faulty member names the error.
  auto power = WholeNumber(object, "powerStatus");
  // This tests the result, not the optional inside it: an absent member passes here and leaves
  // raw.power empty, which updatePower takes as no new value.
  if (!power) return qyx::Error{power.error()};
  auto alive = Boolean(object, "isDeviceAlive");
  if (!alive) return qyx::Error{alive.error()};
  auto consumption = Boolean(object, "isHPC");
  if (!consumption) return qyx::Error{consumption.error()};
  auto charging = Boolean(object, "isCharging");
  if (!charging) return qyx::Error{charging.error()};
  auto levels = WholeNumber(object, "levels");
  if (!levels) return qyx::Error{levels.error()};
  auto low = Boolean(object, "isLowBattery");
  if (!low) return qyx::Error{low.error()};
  raw.power = *power;
  raw.isAlive = *alive;
  raw.isConsumption = *consumption;
  raw.isCharging = *charging;
  raw.levels = *levels;
  raw.isLowBattery = *low;
  return raw;
}

qyx::Result<DevicePowerRawData> DecodeDevicePowerRawData(std::string_view text) {
  auto parsed = ParseFrameworkMessage(text);
  // The parser's own error is passed on unchanged, before any member is looked at.
  if (!parsed) return qyx::Error{parsed.error()};
  return DecodeDevicePowerRawData(*parsed);
}

}  // namespace zidi
