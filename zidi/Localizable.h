#pragma once
// Ferrodock Zidi's localised texts: its own tables (English written for this program), the
// language chosen once from the user's preferred language, and the product name put in place of
// the one text argument ("%@_menu_uninstall" → "Uninstall Ferrodock Zidi").
#include <span>
#include <string>
#include <string_view>

#include "SharedLibrary/Localization.h"

namespace zidi {

inline constexpr std::string_view kProductName = "Ferrodock Zidi";

std::span<const vesk::shared::LocalizationTable> localizationTables();

// The process's texts, language read from the environment on first use.
const vesk::shared::Localization& localization();

// The key's text in the process's language, "%@" replaced by kProductName.
std::string localized(std::string_view key);

}  // namespace zidi
