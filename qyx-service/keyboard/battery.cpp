/*
 * Scans the power supply folder for the computer's own battery and turns its text attributes into
 * a percentage and a charged flag. Supplies are collected and sorted first, then filtered by type
 * and scope. The first one that passes decides the result, good or bad.
 */
#include "qyx-service/keyboard/battery.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "qyx/logger.h"

namespace qyx::keyboard {

namespace {

// The first line of a small sysfs attribute, without surrounding blanks; nothing when unreadable.
std::optional<std::string> ReadAttribute(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  char buffer[256];
  in.read(buffer, sizeof buffer);
  // A short file ends the read early, so gcount gives the bytes that really arrived.
  line.assign(buffer, static_cast<size_t>(in.gcount()));
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  const auto first = line.find_first_not_of(" \t\r");
  // A blank attribute gives an empty string, which stays distinct from the nullopt of an
  // unreadable one.
  if (first == std::string::npos) return std::string();
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

// A capacity of one to three decimal digits, 0..100.
std::optional<int64_t> ParseCapacity(const std::string& text) {
  // Three digits at most keep the sum small: "100" passes, "101" fails the range check below, and
  // "-1" fails at its sign.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 100) return std::nullopt;
  return v;
}

Error Fail() {
  QLOG_ERROR("Can't get battery info");
  return Error{"can't get battery info"};
}

}  // namespace

Result<BatteryState> getBatteryInfo(const std::string& root) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(root.empty() ? "/" : root) / "sys/class/power_supply";
  std::error_code ec;
  std::vector<fs::path> supplies;
  // A missing folder sets ec and leaves the list empty, which ends in Fail below.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) supplies.push_back(it->path());
  // Directory order is unspecified; sorting makes the choice repeatable.
  std::sort(supplies.begin(), supplies.end());
  for (const auto& supply : supplies) {
    if (ReadAttribute(supply / "type") != std::optional<std::string>("Battery")) continue;
    // A supply without a readable scope compares unequal and is kept.
    if (ReadAttribute(supply / "scope") == std::optional<std::string>("Device")) continue;
    const auto capacity_text = ReadAttribute(supply / "capacity");
    const auto capacity = capacity_text ? ParseCapacity(*capacity_text) : std::nullopt;
    if (!capacity) return Fail();
    return BatteryState{*capacity, ReadAttribute(supply / "status") == std::optional<std::string>("Full")};
  }
  return Fail();
}

}  // namespace qyx::keyboard
