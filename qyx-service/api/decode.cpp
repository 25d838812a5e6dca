/*
 * Turns request text into checked values, and a JSON value back into text. The two parsing
 * functions return a qyx::Error that says what was wrong, nlohmann's own exceptions included,
 * while ConfigText reports no error and falls back to an empty string. They share no state.
 */
#include "qyx-service/api/decode.h"

#include <charconv>
#include <cstdio>

namespace qyx::api {

qyx::Result<uint16_t> ParseProductId(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // One sign at most is taken off, since from_chars reads none into an unsigned value: "+-5" is no
  // number. The minus is remembered so that "-0" passes as 0 while "-5" is out of range.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  const std::string quoted = "\"" + std::string(text) + "\"";
  // On overflow from_chars still moves `end` past all the digits, so "99999999999999999999" gets
  // the range error below and "12x" this one.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-' || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return qyx::Error{"invalid product id " + quoted + ": not a decimal number"};
  }
  // Out of range: refused rather than cut to its low 16 bits, which would name another product.
  if (ec == std::errc::result_out_of_range || value > 0xFFFF || (negative && value != 0)) {
    return qyx::Error{"invalid product id " + quoted + ": out of range 0..65535"};
  }
  return static_cast<uint16_t>(value);
}

namespace {
struct TooDeep {};
}  // namespace

qyx::Result<nlohmann::json> DecodeConfigObject(std::string_view body) {
  nlohmann::json value;
  // The reader calls back with the number of containers around each one it opens.
  const nlohmann::json::parser_callback_t limit_depth = [](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= static_cast<int>(kMaxBodyDepth)) {
      // Returning false would only discard this container and parse on; throwing ends the parse.
      // The outermost container has depth 0, so the 129th level is the first refused.
      throw TooDeep{};
    }
    return true;
  };
  try {
    value = nlohmann::json::parse(body, limit_depth);
  } catch (const nlohmann::json::exception& e) {
    return qyx::Error{e.what()};
  } catch (const TooDeep&) {
    return qyx::Error{"JSON nested deeper than " + std::to_string(kMaxBodyDepth) + " levels"};
  }
  if (!value.is_object()) return qyx::Error{std::string("expected a JSON object, got ") + value.type_name()};
  return value;
}

std::string ConfigText(const std::optional<nlohmann::json>& value) {
  if (!value) return "";
  const nlohmann::json& v = *value;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    char buf[64];
    // Shortest text that reads back as the same double: 1.0 gives "1", where dump() would give
    // "1.0".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, end) : v.dump();
  }
  return "";
}

}  // namespace qyx::api
