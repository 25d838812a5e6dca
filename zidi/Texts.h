#pragma once
// Ferrodock Zidi's texts: ids looked up with qtTrId, their English in i18n/zidi_en.ts (one file per
// language), compiled into the program by zidi_texts. Three ids carry the product name as their one
// argument ("%@_menu_uninstall" → "Uninstall Ferrodock Zidi").
#include <string_view>

#include <QString>

namespace zidi {

inline constexpr std::string_view kProductName = "Ferrodock Zidi";

// The text of an id that carries the product name ("%@_..."), the name in its place.
QString productText(const char* id);

}  // namespace zidi
