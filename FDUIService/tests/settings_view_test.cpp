// The settings page and the consent dialog in QML, loaded offscreen at scale 1 over a real
// settings model with a fake centre: the description box only while the pointer is over the
// icon, the export button following the switch, the dialog's hold on input and its panel's size,
// and screenshots (build/screens/) of the page off and on, the box, and the dialog at the
// window's default and minimum sizes.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTest>

#include "FDUIService/Utils/LogExporter.h"
#include "FDUIService/ViewModel/SettingsModel.h"
#include "platform/desktop/testing/texts.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "platform/desktop/testing/qt_wait.h"
#include "platform/notify/notify.h"
#include "tests/support/temp_home.h"

namespace fdui {
namespace {

using platform::desktop::testing::SpinUntil;

using platform::desktop::testing::SpinFor;

// The pages draw their English texts.
const auto* const kEnglish =
    ::testing::AddGlobalTestEnvironment(new platform::desktop::testing::EnglishTexts(QStringLiteral("fduiservice")));

constexpr const char* kEnable = "com.vesk.qyx.event.setting.log.enable";
constexpr const char* kDisable = "com.vesk.qyx.event.setting.log.disable";

// One window with the settings page filling it.
class Scene {
 public:
  Scene(int width, int height, SettingsModel& model) {
    // The engine's SettingsModel singleton, made when the page first names it.
    SettingsModel::setShared(&model);
    window_.resize(width, height);
    window_.setColor(Qt::black);
    QQmlComponent component(&engine_);
    const QString qml = "import QtQuick\nimport Ferrodock.UIService\nItem { SettingView { anchors.fill: parent } }";
    component.setData(qml.toUtf8(), QUrl(QStringLiteral("qrc:/scene/Scene.qml")));
    root_.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!root_) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    root_->setParentItem(window_.contentItem());
    root_->setSize(QSizeF(width, height));
    window_.show();
    SpinUntil([&] { return window_.isExposed(); }, std::chrono::seconds(5));
    grab();
  }
  ~Scene() {
    root_.reset();
    SettingsModel::setShared(nullptr);
  }

  // Items by objectName, in the page or over the window (the dialog, whose object parent stays
  // the page).
  QQuickItem* find(const char* name) const { return root_ ? root_->findChild<QQuickItem*>(name) : nullptr; }
  QQuickWindow& window() { return window_; }
  QRectF rectOf(const char* name) const {
    QQuickItem* item = find(name);
    if (item == nullptr) return {};
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  }
  QPoint centreOf(const char* name) const { return rectOf(name).center().toPoint(); }
  QImage grab() {
    SpinFor(std::chrono::milliseconds(30));
    return window_.grabWindow();
  }
  void save(const std::string& name) {
    QDir().mkpath(FDUI_SCREENS_DIR);
    const QImage image = grab();
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QString::fromStdString(std::string(FDUI_SCREENS_DIR) + "/" + name + ".png")));
  }

 private:
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
};

class SettingsViewTest : public ::testing::Test {
 protected:
  std::vector<std::string> posts() const {
    std::vector<std::string> names;
    for (const auto& p : center_.posts()) names.push_back(p.name);
    return names;
  }

  qyx::testing::TempDir dir_{"fdui-settings-view"};
  QSettings settings_{QString::fromStdString(dir_.path() + "/ui.conf"), QSettings::IniFormat};
  platform::notify::FakeCenter center_;
  // An export whose dialog is never answered (nothing here clicks the button).
  struct UnansweredDialog final : SaveLocationDialog {
    void ask(const QString&, Done) override {}
  } dialog_;
  LogExporter exporter_{dialog_, vesk::shared::VESKLog::shared()};
  SettingsModel model_{&center_, &settings_, &exporter_};
};

TEST_F(SettingsViewTest, HoverShowsTheBoxAndTheSwitchAsksBeforeItAgrees) {
  Scene scene(1280, 680, model_);
  QQuickItem* box = scene.find("descriptionBox");
  QQuickItem* button = scene.find("exportButton");
  QQuickItem* dialog = scene.find("enableLogDialog");
  ASSERT_TRUE(box && button && dialog);

  // Off: no box, the export disabled, the dialog neither visible nor enabled.
  EXPECT_EQ(box->opacity(), 0.0);
  EXPECT_TRUE(button->property("isDisabled").toBool());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(dialog->isEnabled());
  EXPECT_EQ(scene.rectOf("settingPage").width(), 1280);
  scene.save("settings_off_1280x680");

  // The box shows while the pointer is over the icon, and only then.
  QTest::mouseMove(&scene.window(), scene.centreOf("infoIcon"));
  scene.grab();
  EXPECT_TRUE(model_.infoHovered());
  EXPECT_EQ(box->opacity(), 1.0);
  EXPECT_LE(box->width(), 308);
  scene.save("settings_hover_box_1280x680");
  QTest::mousePress(&scene.window(), Qt::LeftButton, {}, scene.centreOf("infoIcon"));
  QTest::mouseRelease(&scene.window(), Qt::LeftButton, {}, scene.centreOf("infoIcon"));
  scene.grab();
  EXPECT_EQ(box->opacity(), 1.0);  // pressing the icon changes nothing
  QTest::mouseMove(&scene.window(), QPoint(900, 500));
  scene.grab();
  EXPECT_EQ(box->opacity(), 0.0);

  // Switching on shows the dialog over the whole window, with its panel at full size.
  const QPoint checkbox = scene.centreOf("logSwitch");
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, checkbox);
  scene.grab();
  ASSERT_TRUE(model_.consentShown());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->isEnabled());
  EXPECT_EQ(scene.rectOf("enableLogDialog"), QRectF(0, 0, 1280, 680));
  EXPECT_EQ(scene.rectOf("panel"), QRectF(245, 105, 790, 470));
  EXPECT_TRUE(posts().empty());
  scene.save("settings_dialog_1280x680");

  // The page beneath takes no click while the dialog shows.
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, checkbox);
  scene.grab();
  EXPECT_TRUE(model_.enableLog());
  EXPECT_TRUE(model_.consentShown());

  // Agree: one enable, the dialog hidden, the export button enabled.
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, scene.centreOf("agreeButton"));
  scene.grab();
  EXPECT_FALSE(model_.consentShown());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(posts(), std::vector<std::string>{kEnable});
  EXPECT_TRUE(StoredDidEnableLog(settings_));
  EXPECT_FALSE(button->property("isDisabled").toBool());
  scene.save("settings_on_1280x680");

  // Off again at once, without the dialog.
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, checkbox);
  scene.grab();
  EXPECT_FALSE(model_.enableLog());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(posts(), (std::vector<std::string>{kEnable, kDisable}));
}

TEST_F(SettingsViewTest, AtTheMinimumWidthTheDialogFitsAndDisagreeSwitchesOff) {
  Scene scene(640, 680, model_);
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, scene.centreOf("logSwitch"));
  scene.grab();
  ASSERT_TRUE(model_.consentShown());
  // 16 around the panel, 790:470 kept.
  const QRectF panel = scene.rectOf("panel");
  EXPECT_EQ(panel.width(), 608);
  EXPECT_NEAR(panel.height(), 608.0 * 470 / 790, 0.5);
  for (const char* inside : {"agreeButton", "disagreeButton", "dialogTitle", "content"}) {
    EXPECT_TRUE(panel.contains(scene.rectOf(inside))) << inside;
  }
  // The buttons trail the panel, 20 apart.
  EXPECT_EQ(scene.rectOf("disagreeButton").left() - scene.rectOf("agreeButton").right(), 20);
  EXPECT_EQ(panel.right() - scene.rectOf("disagreeButton").right(), 24);
  scene.save("settings_dialog_640x680");

  // The dialog holds the keyboard: Tab moves nothing to the page beneath.
  QQuickItem* dialog = scene.find("enableLogDialog");
  ASSERT_NE(dialog, nullptr);
  scene.window().requestActivate();
  scene.grab();
  EXPECT_TRUE(dialog->hasActiveFocus());
  QTest::keyClick(&scene.window(), Qt::Key_Tab);
  QTest::keyClick(&scene.window(), Qt::Key_Space);
  scene.grab();
  EXPECT_TRUE(dialog->hasActiveFocus());
  EXPECT_TRUE(model_.consentShown());

  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, scene.centreOf("disagreeButton"));
  scene.grab();
  EXPECT_FALSE(model_.consentShown());
  EXPECT_FALSE(model_.enableLog());
  EXPECT_EQ(posts(), std::vector<std::string>{kDisable});
  EXPECT_FALSE(StoredDidEnableLog(settings_));
}

// The consent answered from the keyboard: Tab goes round the text and the two buttons without
// leaving the dialog, and Return presses the focused one.
TEST_F(SettingsViewTest, TabGoesRoundTheConsentDialogAndReturnPressesItsButtons) {
  Scene scene(1280, 680, model_);
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, scene.centreOf("logSwitch"));
  scene.grab();
  ASSERT_TRUE(model_.consentShown());
  scene.window().requestActivate();
  SpinUntil([&] { return scene.window().isActive(); }, std::chrono::seconds(5));
  scene.grab();
  const auto tab = [&](Qt::Key key) {
    QTest::keyClick(&scene.window(), key);
    scene.grab();
  };
  const struct {
    Qt::Key key;
    const char* focused;
  } steps[] = {
      {Qt::Key_Tab, "content"},           {Qt::Key_Tab, "agreeButton"},   {Qt::Key_Tab, "disagreeButton"},
      {Qt::Key_Tab, "content"},           {Qt::Key_Backtab, "disagreeButton"}, {Qt::Key_Backtab, "agreeButton"},
  };
  for (const auto& step : steps) {
    tab(step.key);
    EXPECT_TRUE(scene.find(step.focused)->hasActiveFocus()) << step.focused;
  }
  EXPECT_TRUE(model_.consentShown());
  scene.save("settings_dialog_agree_focused");
  tab(Qt::Key_Return);
  EXPECT_FALSE(model_.consentShown());
  EXPECT_TRUE(model_.enableLog());
  EXPECT_EQ(posts(), std::vector<std::string>{kEnable});
}

TEST_F(SettingsViewTest, NarrowPlaceDoesNotShrinkThePageBelow592) {
  Scene scene(500, 680, model_);
  EXPECT_EQ(scene.rectOf("settingPage").width(), 592);
  // The export button sits at the page's right padding, beyond the narrow place.
  EXPECT_EQ(scene.rectOf("exportButton").right(), 592 - 64);
}

}  // namespace
}  // namespace fdui
