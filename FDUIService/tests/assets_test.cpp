// The asset catalogue and the texts: every picture and colour the views name is there, every text
// id the sources use has an English text, and lookups follow the language rule.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QTranslator>

#include "FDUIService/ViewModel/Assets.h"
#include "platform/desktop/testing/texts.h"
#include "platform/desktop/translations.h"
#include "tests/support/temp_home.h"

namespace fdui {
namespace {

TEST(FduiAssets, EveryPictureLoads) {
  // Names the views build at run time as well as the ones they spell out.
  std::set<std::string> names(ImageNames().begin(), ImageNames().end());
  for (const char* required : {"button_background/disable/left", "keyboard_wireless", "mouse_bluetooth", "home_bg",
                               "home_image", "icMenu", "logo_text", "eula_background", "overlay_view/error",
                               "permission_popup/background", "enable_log/mask", "checkbox/unchecked/pressed"}) {
    EXPECT_TRUE(names.count(required)) << required;
  }
  for (const auto& name : names) {
    QImage image(QString::fromStdString(ImagePath(name)));
    EXPECT_FALSE(image.isNull()) << name;
  }
  EXPECT_EQ(ImagePath("checkbox/checked/normal"), ":/assets/checkbox/checked/normal.png");
}

// The side bar's device icons: the connection mark (red) lies inside the icon, off its outer
// pixels, and apart from the device drawn beside it (no mark pixel touches a body pixel), so
// neither is cut and the two never merge into one shape.
TEST(FduiAssets, ConnectionMarksLieInsideTheIconApartFromTheDevice) {
  const auto isMark = [](QRgb p) { return qAlpha(p) > 64 && qRed(p) > 150 && qGreen(p) < 120 && qBlue(p) < 120; };
  const auto isBody = [](QRgb p) { return qAlpha(p) > 64 && qRed(p) > 180 && qGreen(p) > 180 && qBlue(p) > 180; };
  for (const char* kind : {"keyboard", "mouse"}) {
    for (const char* connection : {"usb", "bluetooth", "wireless"}) {
      const std::string name = std::string(kind) + "_" + connection;
      const QImage image = QImage(QString::fromStdString(ImagePath(name))).convertToFormat(QImage::Format_ARGB32);
      ASSERT_EQ(image.size(), QSize(48, 48)) << name;
      int marks = 0, bodies = 0;
      for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
          bodies += isBody(image.pixel(x, y));
          if (!isMark(image.pixel(x, y))) continue;
          ++marks;
          EXPECT_TRUE(x > 0 && y > 0 && x < 47 && y < 47) << name << ": mark at the edge, " << x << "," << y;
          for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
              const QPoint next(x + dx, y + dy);
              if (image.rect().contains(next)) {
                EXPECT_FALSE(isBody(image.pixel(next))) << name << ": mark touches the device at " << x << "," << y;
              }
            }
          }
        }
      }
      EXPECT_GT(marks, 20) << name;
      EXPECT_GT(bodies, 100) << name;
    }
  }
}

TEST(FduiAssets, EveryColourIsValid) {
  for (const char* name : {"button_disabled", "divider", "eula_content", "pressed", "scroller_path"}) {
    const auto value = ColorValue(name);
    ASSERT_TRUE(value) << name;
    EXPECT_TRUE(QColor(QString::fromUtf8(*value)).isValid()) << name;
  }
  EXPECT_FALSE(ColorValue("no_such_colour"));
}

// The pages' texts in English for this test program (the widgets' tests draw them).
const auto* const kEnglish =
    ::testing::AddGlobalTestEnvironment(new platform::desktop::testing::EnglishTexts(QStringLiteral("fduiservice")));

// An id given at run time, so that lupdate does not take a missing one for a text to write.
QString Text(const std::string& id) { return qtTrId(id.c_str()); }

// Keys the pages of the window use, spelt as the views spell them.
const char* const kKeys[] = {
    "Quit Ferrodock", "eula_wlecome", "eula_title", "eula_content", "eula_agree", "eula_disagree",
    "premission_overlay_desc", "permission_title", "%@_permission_message", "permission_gosetting",
    "sidebar_home", "sidebar_setting", "%@_app_version", "connect_device_singular", "connect_device_plural",
    "app_diagnostics", "record_log_dep", "record_log", "generate_log_data", "enable_log_title",
    "enable_log_content", "enable_log_agree", "enable_log_disagree", "log_export_failed"};

TEST(FduiStrings, EveryKeyHasAnEnglishText) {
  // The file itself: a text may equal its id ("Quit Ferrodock").
  QTranslator english;
  ASSERT_TRUE(english.load(QStringLiteral(":/i18n/fduiservice_en.qm")));
  for (const char* key : kKeys) EXPECT_FALSE(english.translate(nullptr, key).isEmpty()) << key;
  // And every id the application's sources use, also those passed on to a widget (QT_TRID_NOOP).
  const auto missing = platform::desktop::testing::IdsWithoutText(
      QStringLiteral(QYX_LUPDATE), QStringLiteral(FDUI_DIR "/i18n/fduiservice_en.ts"), {QStringLiteral(FDUI_DIR)});
  ASSERT_EQ(missing.error.toStdString(), "");
  EXPECT_EQ(missing.ids.join(QLatin1Char(' ')).toStdString(), "");
}

TEST(FduiStrings, LookupSubstitutesAndShowsMissingKeys) {
  EXPECT_EQ(Text("eula_agree"), "Agree");
  EXPECT_TRUE(Text("eula_content").startsWith("FERRODOCK SOFTWARE LICENCE AGREEMENT\n\nPlease read"));
  const QString message = platform::desktop::TextWithArgument("%@_permission_message", "Screen Recording");
  EXPECT_TRUE(message.startsWith("Screen Recording")) << message.toStdString();
  EXPECT_FALSE(message.contains("%@"));
  EXPECT_EQ(platform::desktop::TextWithArgument("%@_app_version", "Ferrodock Zidi"), "Ferrodock Zidi");
  EXPECT_EQ(Text("no_such_key"), "no_such_key");
  EXPECT_EQ(platform::desktop::TextWithArgument(std::string("%@_no_such_key").c_str(), "X"), "X_no_such_key");
}

}  // namespace
}  // namespace fdui
