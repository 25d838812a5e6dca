/*
 * Holds the fixed tables of picture names and colours and turns a name into something usable: a
 * resource path or URL for a picture, a colour text for a colour. Picture names go into the path
 * unchecked, whereas a colour must be in its table. The tables are constants, so the views handed
 * out stay valid for the whole run.
 */
#include "FDUIService/ViewModel/Assets.h"

#include <array>

namespace fdui {
namespace {

// The size is fixed at 40: a further name without raising it does not compile, and a removed one
// leaves an empty name at the end.
constexpr std::array<std::string_view, 40> kImageNames{
    // licence screen
    "logo_text", "eula_background",
    // buttons: four states, three slices each
    "button_background/normal/left", "button_background/normal/middle", "button_background/normal/right",
    "button_background/hover/left", "button_background/hover/middle", "button_background/hover/right",
    "button_background/press/left", "button_background/press/middle", "button_background/press/right",
    "button_background/disable/left", "button_background/disable/middle", "button_background/disable/right",
    // checkbox: two values, three states
    "checkbox/checked/normal", "checkbox/checked/hover", "checkbox/checked/pressed",
    "checkbox/unchecked/normal", "checkbox/unchecked/hover", "checkbox/unchecked/pressed",
    // permission overlay and prompt, log-consent dialog
    "overlay_view/mask", "overlay_view/error", "permission_popup/mask", "permission_popup/background",
    "enable_log/mask", "enable_log/background",
    // side bar
    "icMenu", "icHome", "icSetting",
    "keyboard_usb", "keyboard_bluetooth", "keyboard_wireless", "mouse_usb", "mouse_bluetooth", "mouse_wireless",
    // home and settings pages
    "home_bg", "home_image", "icInfo_normal", "icInfo_hover",
    // application icon (desktop entry and window)
    "app_icon"};

constexpr std::array<ColorAsset, 5> kColors{{
    {"button_disabled", "#7f7f7f"},
    {"divider", "#3a3a3c"},
    {"eula_content", "#c8c8c8"},
    {"pressed", "#e8352b"},
    {"scroller_path", "#4a4a4a"},
}};

// The resource folder of the pictures.
constexpr std::string_view kImageFolder = ":/assets/";

}  // namespace

std::span<const std::string_view> ImageNames() { return kImageNames; }

// "icHome" gives ":/assets/icHome.png" as path and "qrc:/assets/icHome.png" as URL.
std::string ImagePath(std::string_view name) { return std::string(kImageFolder) + std::string(name) + ".png"; }
std::string ImageUrl(std::string_view name) { return "qrc" + ImagePath(name); }

std::span<const ColorAsset> ColorAssets() { return kColors; }

// Matches the whole name, case included; an unknown name gives nullopt, not a default colour.
std::optional<std::string_view> ColorValue(std::string_view name) {
  for (const auto& colour : kColors) {
    if (colour.name == name) return colour.value;
  }
  return std::nullopt;
}

}  // namespace fdui
