#include "FDUIService/ViewModel/Assets.h"

#include <array>
#include <functional>

namespace fdui {
namespace {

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

constexpr ResourceBundle kMainBundle{":/assets/"};

}  // namespace

std::span<const std::string_view> ImageNames() { return kImageNames; }

std::string ImagePath(std::string_view name) { return std::string(kMainBundle.prefix) + std::string(name) + ".png"; }
std::string ImageUrl(std::string_view name) { return "qrc" + ImagePath(name); }

std::span<const ColorAsset> ColorAssets() { return kColors; }

std::optional<std::string_view> ColorValue(std::string_view name) {
  for (const auto& colour : kColors) {
    if (colour.name == name) return colour.value;
  }
  return std::nullopt;
}

const ResourceBundle& MainBundle() { return kMainBundle; }

std::size_t ImageResourceHash::operator()(const ImageResource& resource) const {
  const std::size_t a = std::hash<std::string>()(resource.name);
  const std::size_t b = std::hash<std::string_view>()(resource.bundle->prefix);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

namespace resources {
#define FDUI_RECORD(Type, function, name)          \
  const Type& function() {                         \
    static const Type record{name, &kMainBundle};  \
    return record;                                 \
  }
FDUI_RECORD(ColorResource, divider, "divider")
FDUI_RECORD(ColorResource, eula_content, "eula_content")
FDUI_RECORD(ColorResource, pressed, "pressed")
FDUI_RECORD(ColorResource, scroller_path, "scroller_path")
FDUI_RECORD(ImageResource, permission_popup_background, "permission_popup/background")
FDUI_RECORD(ImageResource, permission_popup_mask, "permission_popup/mask")
FDUI_RECORD(ImageResource, enable_log_background, "enable_log/background")
FDUI_RECORD(ImageResource, enable_log_mask, "enable_log/mask")
FDUI_RECORD(ImageResource, overlay_view_error, "overlay_view/error")
FDUI_RECORD(ImageResource, overlay_view_mask, "overlay_view/mask")
FDUI_RECORD(ImageResource, checkbox_unchecked_normal, "checkbox/unchecked/normal")
FDUI_RECORD(ImageResource, checkbox_checked_normal, "checkbox/checked/normal")
FDUI_RECORD(ImageResource, icHome, "icHome")
FDUI_RECORD(ImageResource, icSetting, "icSetting")
FDUI_RECORD(ImageResource, icInfo_hover, "icInfo_hover")
FDUI_RECORD(ImageResource, icInfo_normal, "icInfo_normal")
#undef FDUI_RECORD
}  // namespace resources

}  // namespace fdui
