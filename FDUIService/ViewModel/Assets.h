#pragma once
// FDUIService's asset catalogue: every picture by name, as a Qt resource
// ":/assets/<name>.png" (names hold "/" as folders: ":/assets/checkbox/checked/normal.png"), and
// every colour in one table. ImageResource and ColorResource are the resource records: a name and
// the bundle that holds it (here always the application's own resources).
#include <cstddef>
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

// The bundle a record's asset lives in. FDUIService has one: its own compiled-in resources.
struct ResourceBundle {
  std::string_view prefix;  // resource folder of the catalogue
  bool operator==(const ResourceBundle&) const = default;
};
const ResourceBundle& MainBundle();

struct ImageResource {
  std::string name;
  const ResourceBundle* bundle = &MainBundle();
  bool operator==(const ImageResource& other) const {
    return name == other.name && *bundle == *other.bundle;
  }
  std::string url() const { return "qrc" + std::string(bundle->prefix) + name + ".png"; }
};
struct ColorResource {
  std::string name;
  const ResourceBundle* bundle = &MainBundle();
  bool operator==(const ColorResource& other) const {
    return name == other.name && *bundle == *other.bundle;
  }
};

// Name, then bundle, combined.
struct ImageResourceHash {
  std::size_t operator()(const ImageResource& resource) const;
};

// The records, each made once on first use.
namespace resources {
const ColorResource& divider();
const ColorResource& eula_content();
const ColorResource& pressed();
const ColorResource& scroller_path();
const ImageResource& permission_popup_background();
const ImageResource& permission_popup_mask();
const ImageResource& enable_log_background();
const ImageResource& enable_log_mask();
const ImageResource& overlay_view_error();
const ImageResource& overlay_view_mask();
const ImageResource& checkbox_unchecked_normal();
const ImageResource& checkbox_checked_normal();
const ImageResource& icHome();
const ImageResource& icSetting();
const ImageResource& icInfo_hover();
const ImageResource& icInfo_normal();
}  // namespace resources

}  // namespace fdui
