/*
 * Converts doubles to and from text with the locale-independent charconv functions, and builds the
 * name readers carry in log lines.
 */
#include "zidi/HardwareInfo/Kit/Reader.h"

#include <charconv>
#include <cstdio>

namespace zidi {

std::string DoubleText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // Whole numbers come out of to_chars bare, so 5 becomes "5.0"; "1e+20" already has an exponent
  // and stays.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::optional<double> ParseDouble(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* begin = text.data();
  // from_chars accepts a minus sign but no leading plus, so the plus is stepped over here.
  if (*begin == '+') ++begin;
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ReaderBase::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<HardwareInfo." + typeName() + ": " + address + ">";
}

}  // namespace zidi
