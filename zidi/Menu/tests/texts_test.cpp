/*
 * Checks that text ids resolve to English and that the product name fills the %@ placeholder. The
 * environment registered during static initialisation supplies the texts; gtest owns it and sets
 * it up before the first test. One test compares the ids used in the sources with the translation
 * file, the others look texts up at run time.
 */
#include <string>

#include <gtest/gtest.h>

#include <QString>

#include "platform/desktop/testing/texts.h"
#include "zidi/Texts.h"

namespace zidi {
namespace {

// The window's and the menu's tests read the English texts.
const auto* const kEnglish =
    ::testing::AddGlobalTestEnvironment(new platform::desktop::testing::EnglishTexts(QStringLiteral("zidi")));

// An id given at run time, so that lupdate does not take a missing one for a text to write.
QString Text(const std::string& id) { return qtTrId(id.c_str()); }

TEST(ZidiTexts, EveryIdOfTheProgramHasAnEnglishText) {
  const auto missing = platform::desktop::testing::IdsWithoutText(
      QStringLiteral(QYX_LUPDATE), QStringLiteral(ZIDI_DIR "/i18n/zidi_en.ts"), {QStringLiteral(ZIDI_DIR)});
  // Checked first, because an empty list of ids proves nothing when the comparison itself failed.
  ASSERT_EQ(missing.error.toStdString(), "");
  EXPECT_EQ(missing.ids.join(QLatin1Char(' ')).toStdString(), "");
}

TEST(ZidiTexts, EveryKeyOfTheWindowAndTheMenuHasAnEnglishText) {
  const char* keys[] = {
      "power_no_device",  "power_detail",       "power_ensure_turn_on", "power_checking",
      "power_charging",   "power_low_and_hpc",  "power_low",            "power_hpc",
      "open_ui_app",      "%@_menu_uninstall",  "alert_quit_confirm",   "alert_quit_cancel",
      "%@_alert_quit_title", "alert_quit_message", "%@_alert_uninstall_title", "alert_uninstall_message",
      "alert_uninstall_confirm",
  };
  for (const char* key : keys) {
    const QString text = Text(key);
    // qtTrId hands back the id itself when nothing translates it, so equality with the key means a
    // missing text.
    EXPECT_NE(text, key) << key;
    EXPECT_FALSE(text.isEmpty()) << key;
  }
}

TEST(ZidiTexts, TheProductNameTakesThePlaceholder) {
  EXPECT_EQ(productText("%@_menu_uninstall"), "Uninstall Ferrodock Zidi");
  EXPECT_EQ(productText("%@_alert_quit_title"), "Quit Ferrodock Zidi?");
  EXPECT_EQ(productText("%@_alert_uninstall_title"), "Uninstall Ferrodock Zidi?");
  EXPECT_EQ(Text("alert_quit_confirm"), "Quit");
  EXPECT_EQ(Text("no_such_key"), "no_such_key");
  // The untranslated id comes back with its placeholder still replaced.
  EXPECT_EQ(productText(std::string("%@_no_such_key").c_str()), "Ferrodock Zidi_no_such_key");
}

TEST(ZidiTexts, AnyPreferredLanguageFallsBackToEnglish) {
  const platform::desktop::Translations german(QStringLiteral("zidi"), "de-DE");
  EXPECT_EQ(Text("power_low"), "Battery low. Please charge the device soon.");
}

}  // namespace
}  // namespace zidi
