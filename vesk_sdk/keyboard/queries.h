#pragma once
// The keyboard library's read-only commands: the list of connected keyboards (key "9") and the
// device data loads (key "10"), with the query reports and the records decoded from their replies.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keyboard/command.h"

namespace vesk::keyboard {

// Fixed addresses of the device-query answer.
inline constexpr std::string_view kLiveUpdateURL = "https://www.vesk.com/support/downloads";
inline constexpr std::string_view kServerURL = "https://www.vesk.com";

// Reply records, decoded from reply byte 4 on (little-endian, packed).
struct FirmwareInfo {
  uint8_t Patch = 0, Minor = 0;
  uint16_t Major = 0;
  uint8_t SizeOfProfiles = 0, CurrentEffectMode = 0, CurrentProfileIndex = 0;
  uint8_t WirelessPatch = 0, WirelessMinor = 0;
  uint16_t WirelessMajor = 0;
};
struct KBLayout {
  uint8_t Layout = 0, Nation = 0;
};
struct LeverMode {
  uint8_t Mode = 0;
};
struct OLEDInfo {
  uint8_t Patch = 0, Minor = 0;
  uint16_t Major = 0;
};
struct ConnectionStatus {
  uint8_t Status = 0;
};
struct PowerInfo {
  uint8_t CurrentPower = 0, IdleMode = 0, PowerSaving = 0, ChargingStatus = 0, LowPowerMode = 0;
};

// Each decoder reads the record from a whole reply; nothing when the reply is too short.
std::optional<FirmwareInfo> DecodeFirmwareInfo(std::span<const uint8_t> reply);
std::optional<KBLayout> DecodeKBLayout(std::span<const uint8_t> reply);
std::optional<LeverMode> DecodeLeverMode(std::span<const uint8_t> reply);
std::optional<OLEDInfo> DecodeOLEDInfo(std::span<const uint8_t> reply);
std::optional<ConnectionStatus> DecodeConnectionStatus(std::span<const uint8_t> reply);
std::optional<PowerInfo> DecodePowerInfo(std::span<const uint8_t> reply);

// "%x.%02x.%02x": major 0x0103, minor 2, patch 16 give "103.02.10".
std::string VersionText(uint32_t major, uint32_t minor, uint32_t patch);

// Whether this computer is portable: a portable DMI chassis type, or a system battery. Files are
// read below root, so tests run on fixture trees.
bool isLaptopEnv(const std::filesystem::path& root);
bool isLaptopEnv();
// Where isLaptopEnv() looks; "/" unless a test points it at a fixture tree.
void SetSystemRoot(std::filesystem::path root);

std::optional<std::string> funcQuery(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcLoadData(const std::string&, const std::string&, const Function&);

}  // namespace vesk::keyboard
