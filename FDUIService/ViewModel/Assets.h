#pragma once
// FDUIService's asset catalogue: every picture by name, as a Qt resource
// ":/assets/<name>.png" (names hold "/" as folders: ":/assets/checkbox/checked/normal.png"), and
// every colour in one table.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fdui {

// Every picture name the views use.
std::span<const std::string_view> ImageNames();
// ":/assets/<name>.png" and "qrc:/assets/<name>.png".
std::string ImagePath(std::string_view name);
std::string ImageUrl(std::string_view name);

struct ColorAsset {
  std::string_view name;
  std::string_view value;  // "#RRGGBB" or "#AARRGGBB" (Qt's colour texts)
};
std::span<const ColorAsset> ColorAssets();
// The colour's text, or nothing for a name outside the table.
std::optional<std::string_view> ColorValue(std::string_view name);

}  // namespace fdui
