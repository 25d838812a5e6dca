/*
 * Holds the program's English texts and serves them through one Localization object shared by the
 * whole process. localized looks a key up in that object and supplies the product name, while
 * localizationTables exposes the same tables directly.
 */
#include "zidi/Localizable.h"

namespace zidi {
namespace {

using vesk::shared::LocalizationTable;
using vesk::shared::LocalizedText;

// Keys that start with "%@" have that placeholder in their text as well. Long texts are adjacent
// literals joined into one, so the blank before each break is needed.
constexpr LocalizedText kEnglish[] = {
    // Battery window
    {"power_no_device", "No device connected"},
    {"power_detail", "Details"},
    {"power_ensure_turn_on", "Make sure the device is switched on."},
    {"power_checking", "Checking the battery…"},
    {"power_charging", "Charging"},
    {"power_low_and_hpc", "Battery low. High-performance mode drains it faster."},
    {"power_low", "Battery low. Please charge the device soon."},
    {"power_hpc", "High-performance mode drains the battery faster."},
    // Gear menu and its alerts
    {"open_ui_app", "Open Main Window"},
    {"%@_menu_uninstall", "Uninstall %@"},
    {"alert_quit_confirm", "Quit"},
    {"alert_quit_cancel", "Cancel"},
    {"%@_alert_quit_title", "Quit %@?"},
    {"alert_quit_message", "Your devices keep their settings, but battery levels and device pages are not shown "
                           "until you start it again."},
    {"%@_alert_uninstall_title", "Uninstall %@?"},
    {"alert_uninstall_message", "Your settings, profiles and logs for this program are removed from your home folder. "
                                "The program files stay in place."},
    {"alert_uninstall_confirm", "Uninstall"},
};

// A further language needs its own row here, beside its table.
constexpr LocalizationTable kTables[] = {
    {"en", kEnglish},
};

}  // namespace

std::span<const LocalizationTable> localizationTables() { return kTables; }

const vesk::shared::Localization& localization() {
  // Built on the first call, even with several threads calling; a later change of the preferred
  // language has no effect.
  static const vesk::shared::Localization instance(kTables, vesk::shared::PreferredLanguage());
  return instance;
}

std::string localized(std::string_view key) { return localization().text(key, kProductName); }

}  // namespace zidi
