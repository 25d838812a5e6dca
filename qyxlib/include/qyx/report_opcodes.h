#pragma once
// The first two bytes of the device reports, named by what each report does. The device service
// and both SDK libraries build their reports from these names instead of writing the bytes out;
// the bytes after the opcode are laid out by each report's builder.
#include <cstdint>

namespace qyx::opcodes {

struct Opcode {
  uint8_t group;
  uint8_t command;
  constexpr bool operator==(const Opcode&) const = default;
};

// Understood by every device of the catalogue.
inline constexpr Opcode kConnectionStatus{0x12, 0x03};  // reply byte 4: the status
inline constexpr Opcode kBooster{0x7D, 0x20};           // byte 2 selects the query below
inline constexpr uint8_t kBoosterVersion = 0x01;
inline constexpr uint8_t kBoosterConnectionState = 0x02;

namespace keyboard {
inline constexpr Opcode kResetProfiles{0x50, 0x40};     // byte 4: 1 every profile, 0 the current
inline constexpr Opcode kProfileFunction2{0x50, 0x61};  // profile function 2 (no profile record)
inline constexpr Opcode kSaveProfile{0x50, 0x55};
inline constexpr Opcode kSetCurrentProfile{0x51, 0x00};  // byte 4: the profile
inline constexpr Opcode kLogoLed{0x51, 0x0A};
inline constexpr Opcode kLightingEffect{0x51, 0x2C};  // byte 2 effect id, 3 reports still to come
inline constexpr Opcode kPollingRate{0x51, 0x31};
inline constexpr Opcode kIdleMode{0x51, 0x38};
inline constexpr Opcode kPowerSaving{0x51, 0x39};
inline constexpr Opcode kLowPowerMode{0x51, 0x3A};
inline constexpr Opcode kBluetoothHostLed{0x51, 0x41};
inline constexpr Opcode kDemoMode{0x51, 0x42};
inline constexpr Opcode kLeverSwitch{0x71, 0x00};        // byte 4 lever, byte 5 switch
inline constexpr Opcode kLeverMode{0x71, 0x02};
}  // namespace keyboard

namespace mouse {
inline constexpr Opcode kNoProfileFunction{0x50, 0x00};  // sent for an unknown profile function
inline constexpr Opcode kSetCurrentProfile{0x50, 0x02};  // profile - 1 from byte 2
inline constexpr Opcode kSaveProfile{0x50, 0x03};
inline constexpr Opcode kResetAllProfiles{0x50, 0x04};
inline constexpr Opcode kResetCurrentProfile{0x50, 0x05};  // byte 2: 0, or 1 for profile function 2
inline constexpr Opcode kLightingEffect{0x51, 0x28};       // area number as 16 bits at 2-3
inline constexpr Opcode kSetting{0x51, 0x31};  // byte 2: setting or DPI stage code; value at 4-5
inline constexpr Opcode kCalibration{0x51, 0x35};
inline constexpr Opcode kKeyLog{0x51, 0x36};
inline constexpr Opcode kPower{0x51, 0x37};
inline constexpr Opcode kDeviceReset{0xB0, 0x00};  // the guard word from byte 4
}  // namespace mouse

}  // namespace qyx::opcodes
