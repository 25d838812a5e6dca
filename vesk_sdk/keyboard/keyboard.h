#pragma once
// The keyboard library's command pipeline and function table.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "keyboard/command.h"
#include "utils/command_dispatch.h"

namespace vesk::keyboard {

using CommandFunction = utils::CommandHandler<Function>;

const utils::FunctionTable<Function>& functionMap();

// Effect id 0-9 -> the speed byte for speed 0, 1, 2.
const std::array<std::array<uint8_t, 3>, 10>& effectSpeedMap();

std::optional<std::string> ProcessCommand(const std::string& request);

// Whether every one-byte field the handler of this function key writes holds a value the byte
// can carry; each one that does not is logged.
bool FieldsFit(std::string_view key, const Function& function);

// Builds the tables; part of the library's load-time set-up.
void BuildTables();

std::optional<std::string> funcKeyChange(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcProfile(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcEffect(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcStats(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcGamingMode(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcPowerMode(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetQYXLogoLED(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetPollingRate(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetBLEHostLED(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSwitchDemo(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetLeverSwitch(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetFanMode(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetLeverMode(const std::string&, const std::string&, const Function&);

}  // namespace vesk::keyboard
