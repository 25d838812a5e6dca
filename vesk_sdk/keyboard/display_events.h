#pragma once
// Handlers that ask the device service to start or stop the display and power-report timers.
#include <optional>
#include <string>

#include "keyboard/command.h"

namespace vesk::keyboard {

std::optional<std::string> funcAutoResponseEvent(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetOledHWInfo(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetOledBattery(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcCloseOledSoftwareFunction(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetOledTime(const std::string&, const std::string&, const Function&);

}  // namespace vesk::keyboard
