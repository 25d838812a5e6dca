#pragma once
// The mouse library's command pipeline and function table.
#include <map>
#include <optional>
#include <string>

#include "mouse/command.h"

namespace vesk::mouse {

using CommandFunction = std::optional<std::string> (*)(const std::string& product_id,
                                                       const std::string& serial_number,
                                                       const Function& function);

const std::map<std::string, CommandFunction, std::less<>>& functionMap();

std::optional<std::string> ProcessCommand(const std::string& request);

void BuildTables();

}  // namespace vesk::mouse
