#pragma once
// The OLED display's commands as the keyboard takes them: the two opcode bytes that open each
// report. One table; the upload and settings handlers name a command, never its bytes.
#include <array>
#include <cstddef>
#include <cstdint>

namespace vesk::keyboard {

enum class OledCommand {
  SelectAnimation,
  PictureStart,
  PictureData,
  PictureEnd,
  BannerStart,
  BannerData,
  BannerEnd,
  Brightness,
  DisplaySwitch,
  AMOLEDSwitch,
  AMOLEDMode,
  KPMSwitch,
};

struct OledCommandRow {
  OledCommand command;
  uint8_t opcode;
  uint8_t sub;  // byte 1
};

// In the enum's order.
inline constexpr std::array<OledCommandRow, 12> kOledCommands{{
    {OledCommand::SelectAnimation, 0x61, 0x00},
    {OledCommand::PictureStart, 0x61, 0x01},
    {OledCommand::PictureData, 0x61, 0x02},
    {OledCommand::PictureEnd, 0x61, 0x03},
    {OledCommand::BannerStart, 0x62, 0x00},
    {OledCommand::BannerData, 0x62, 0x01},
    {OledCommand::BannerEnd, 0x62, 0x02},
    {OledCommand::Brightness, 0x68, 0x00},
    {OledCommand::DisplaySwitch, 0x69, 0x00},
    {OledCommand::AMOLEDSwitch, 0x6A, 0x00},
    {OledCommand::AMOLEDMode, 0x6A, 0x01},
    {OledCommand::KPMSwitch, 0x6B, 0x00},
}};

constexpr bool OledCommandsInOrder() {
  for (size_t i = 0; i < kOledCommands.size(); ++i) {
    if (static_cast<size_t>(kOledCommands[i].command) != i) return false;
  }
  return true;
}
static_assert(OledCommandsInOrder(), "kOledCommands rows follow the enum");

constexpr const OledCommandRow& Opcodes(OledCommand command) {
  return kOledCommands[static_cast<size_t>(command)];
}

}  // namespace vesk::keyboard
