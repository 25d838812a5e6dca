#include <string>

#include <gtest/gtest.h>

#include "zidi/Localizable.h"

namespace zidi {
namespace {

TEST(ZidiTexts, EveryKeyOfTheWindowAndTheMenuHasAnEnglishText) {
  const char* keys[] = {
      "power_no_device",  "power_detail",       "power_ensure_turn_on", "power_checking",
      "power_charging",   "power_low_and_hpc",  "power_low",            "power_hpc",
      "open_ui_app",      "%@_menu_uninstall",  "alert_quit_confirm",   "alert_quit_cancel",
      "%@_alert_quit_title", "alert_quit_message", "%@_alert_uninstall_title", "alert_uninstall_message",
      "alert_uninstall_confirm",
  };
  const vesk::shared::Localization english(localizationTables(), "en");
  for (const char* key : keys) {
    const std::string text = english.text(key);
    EXPECT_NE(text, key) << key;
    EXPECT_FALSE(text.empty()) << key;
  }
}

TEST(ZidiTexts, TheProductNameTakesThePlaceholder) {
  EXPECT_EQ(localized("%@_menu_uninstall"), "Uninstall Ferrodock Zidi");
  EXPECT_EQ(localized("%@_alert_quit_title"), "Quit Ferrodock Zidi?");
  EXPECT_EQ(localized("%@_alert_uninstall_title"), "Uninstall Ferrodock Zidi?");
  EXPECT_EQ(localized("alert_quit_confirm"), "Quit");
  EXPECT_EQ(localized("no_such_key"), "no_such_key");
}

TEST(ZidiTexts, AnyPreferredLanguageFallsBackToEnglish) {
  const vesk::shared::Localization german(localizationTables(), "de-DE");
  EXPECT_EQ(german.text("power_low"), "Battery low. Please charge the device soon.");
}

}  // namespace
}  // namespace zidi
