// The QML widgets and screens, loaded offscreen at scale 1: sizes the layouts promise, the
// licence gate, the permission layer's hold on input, and screenshots (build/screens/) of the
// licence screen, the overlay and the prompt at the window's default and minimum sizes.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include "FDUIService/ViewModel/PermissionManager.h"
#include "FDUIService/tests/recording_log.h"
#include "platform/desktop/testing/qt_wait.h"
#include "platform/notify/notify.h"

namespace fdui {
namespace {

using platform::desktop::testing::SpinUntil;

using platform::desktop::testing::SpinFor;

// One window with one QML item made from `body` (which may use every type of the module).
class Scene {
 public:
  // Builds the item, shows the window and returns once it is exposed or five seconds have passed.
  // When the QML does not load, the test gets a failure with the component's errors and root()
  // stays null, so a test that goes on to use the item asserts on it first.
  Scene(int width, int height, const QString& body) {
    window_.resize(width, height);
    window_.setColor(Qt::black);
    QQmlComponent component(&engine_);
    const QString qml = "import QtQuick\nimport Ferrodock.UIService\n" + body;
    component.setData(qml.toUtf8(), QUrl(QStringLiteral("qrc:/scene/Scene.qml")));
    root_.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!root_) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    // This sets the visual parent, which is what puts the item on screen; root_ still owns it.
    root_->setParentItem(window_.contentItem());
    // The window does not size its content, so the root is given the window's size by hand;
    // anchors and centring inside the QML depend on it.
    root_->setSize(QSizeF(width, height));
    window_.show();
    SpinUntil([&] { return window_.isExposed(); }, std::chrono::seconds(5));
  }
  ~Scene() {
    // Hiding lets the render loop drop the window's scene graph and textures before the items go.
    window_.hide();
    // The items go while the window and the engine they were made with still exist.
    root_.reset();
  }

  QQuickItem* root() const { return root_.get(); }
  // Makes the window the one that takes the keys.
  void activate() {
    // Items have active focus only in an active window, so tests that send keys or check
    // hasActiveFocus() call this first. The closing frame lets focus changes settle.
    window_.requestActivate();
    SpinUntil([&] { return window_.isActive(); }, std::chrono::seconds(5));
    grab();
  }
  // One key press and release, then a frame.
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(&window_, key, modifiers);
    grab();
  }
  // Searches the whole object tree below the root by objectName. The root itself is not matched;
  // use root() for it. Gives null when nothing has the name or the QML did not load.
  QQuickItem* find(const char* name) const { return root_ ? root_->findChild<QQuickItem*>(name) : nullptr; }
  QQuickWindow& window() { return window_; }

  // Renders a frame (letting bindings and layouts settle first).
  QImage grab() {
    // The wait runs the event loop, so posted events, bindings and layouts are handled before the
    // frame. Many tests call grab() for this effect alone and drop the image.
    SpinFor(std::chrono::milliseconds(30));
    return window_.grabWindow();
  }
  // Writes the window's picture to build/screens/<name>.png.
  void save(const std::string& name) {
    QDir().mkpath(FDUI_SCREENS_DIR);
    const QImage image = grab();
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QString::fromStdString(std::string(FDUI_SCREENS_DIR) + "/" + name + ".png")));
  }

 private:
  // Members are destroyed in reverse order, so root_ has to stay after window_, and window_ after
  // engine_.
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
};

// PermissionManager::shared() for the screens that use it, with a fake centre.
class WithPermissionManager : public ::testing::Test {
 protected:
  // The manager is shared before the test body runs, because the screens look it up when a Scene
  // creates them. Its Options carry plain pointers to center_ and log_, and the quit callback
  // counts calls instead of ending the test process.
  void SetUp() override {
    PermissionManager::Options options;
    options.center = &center_;
    options.logger = log_.get();
    options.quit = [this] { ++quits_; };
    manager_ = std::make_unique<PermissionManager>(options);
    manager_->startObserving();
    PermissionManager::setShared(manager_.get());
  }
  // The Scene is a local of the test body and is gone by now, so no screen is left using the
  // manager when it is unshared. The manager itself dies later, with the fixture.
  void TearDown() override { PermissionManager::setShared(nullptr); }

  // center_ and log_ are declared before manager_ so that they outlive it.
  platform::notify::FakeCenter center_;
  test::RecordingLog log_;
  std::unique_ptr<PermissionManager> manager_;
  int quits_ = 0;
};

// The item's rectangle in scene coordinates. The root sits at the window's origin, so a centre
// taken from here can be passed straight to QTest::mouseClick.
QRectF Geometry(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

TEST(FduiVESKButton, ShortTitleGivesTheMinimumSizeAndALongOneWidensByItsWidthPlus44) {
  Scene scene(1280, 680, R"(Item {
    VESKButton { objectName: "short"; title: "eula_agree" }
    VESKButton { objectName: "long"; y: 40; title: "a title far longer than the smallest button can hold" }
  })");
  auto* shortButton = scene.find("short");
  auto* longButton = scene.find("long");
  ASSERT_TRUE(shortButton && longButton);
  EXPECT_EQ(shortButton->width(), 136);
  EXPECT_EQ(shortButton->height(), 32);
  auto* title = longButton->findChild<QQuickItem*>("title");
  ASSERT_TRUE(title);
  // Makes sure the long title is really past the minimum: over 104 plus 44 is over 148, clear of
  // the 136 that the short button gets. Otherwise the width check below could be testing the
  // minimum again.
  EXPECT_GT(title->implicitWidth(), 104);
  EXPECT_DOUBLE_EQ(longButton->width(), title->implicitWidth() + 44);
  EXPECT_EQ(longButton->height(), 32);
}

TEST(FduiVESKButton, ADisabledButtonShowsItsDisabledSlicesAndNeverActs) {
  Scene scene(400, 200, R"(Item {
    property int actions: 0
    VESKButton { objectName: "button"; x: 10; y: 10; title: "eula_agree"; isDisabled: true; onAction: parent.actions++ }
  })");
  auto* button = scene.find("button");
  ASSERT_TRUE(button);
  scene.grab();
  // The button starts at (10, 10) and is at least 136 by 32, so (60, 25) is inside it. The same
  // point is clicked again once the button is enabled, which shows that the first count of 0 was
  // not a missed click.
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, QPoint(60, 25));
  scene.grab();
  EXPECT_EQ(scene.root()->property("actions").toInt(), 0);
  EXPECT_EQ(button->property("stateName").toString(), "disable");
  button->setProperty("isDisabled", false);
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, QPoint(60, 25));
  scene.grab();
  EXPECT_EQ(scene.root()->property("actions").toInt(), 1);
}

TEST(FduiVESKButton, TabReachesItOnlyWhileEnabledAndReturnEnterOrSpacePressIt) {
  Scene scene(400, 200, R"(Item {
    property int actions: 0
    VESKButton { objectName: "button"; x: 10; y: 10; title: "eula_agree"; isDisabled: true; onAction: parent.actions++ }
  })");
  auto* button = scene.find("button");
  ASSERT_TRUE(button);
  scene.activate();
  scene.key(Qt::Key_Tab);
  // Neither Tab nor a direct request for focus may succeed while the button is disabled.
  button->forceActiveFocus();
  scene.grab();
  EXPECT_FALSE(button->hasActiveFocus());
  scene.key(Qt::Key_Return);
  scene.key(Qt::Key_Space);
  EXPECT_EQ(scene.root()->property("actions").toInt(), 0);

  button->setProperty("isDisabled", false);
  scene.key(Qt::Key_Tab);
  ASSERT_TRUE(button->hasActiveFocus());
  EXPECT_TRUE(button->findChild<QQuickItem*>("focusRing")->isVisible());
  scene.save("button_focused");
  // One button takes all the keys in turn, so the expected counts add up: Return, keypad Enter and
  // Space bring them to 1, 2 and 3, and then Ctrl+Return, A and Escape must leave 3 unchanged. A
  // case added in the middle shifts the numbers after it.
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int actions;  // after the key
  } cases[] = {
      {Qt::Key_Return, Qt::NoModifier, 1}, {Qt::Key_Enter, Qt::KeypadModifier, 2}, {Qt::Key_Space, Qt::NoModifier, 3},
      {Qt::Key_Return, Qt::ControlModifier, 3}, {Qt::Key_A, Qt::NoModifier, 3}, {Qt::Key_Escape, Qt::NoModifier, 3},
  };
  for (const auto& c : cases) {
    scene.key(c.key, c.modifiers);
    EXPECT_EQ(scene.root()->property("actions").toInt(), c.actions) << c.key;
  }
  // Disabled again, it lets the focus go.
  button->setProperty("isDisabled", true);
  scene.grab();
  EXPECT_FALSE(button->hasActiveFocus());
}

TEST(FduiVESKCheckbox, PressShowsThePressedPictureAndAClickAsksForTheOtherValue) {
  // The box's value is bound to `on`, and the handler is what writes the new value there. A click
  // on a checked box passes false, `on` becomes false, and the binding brings the unchecked
  // picture.
  Scene scene(200, 200, R"(Item {
    property bool on: true
    VESKCheckbox { objectName: "box"; x: 10; y: 10; value: parent.on; onToggled: (v) => parent.on = v }
  })");
  auto* box = scene.find("box");
  ASSERT_TRUE(box);
  auto* picture = box->findChild<QQuickItem*>("picture");
  ASSERT_TRUE(picture);
  scene.grab();
  EXPECT_TRUE(picture->property("source").toString().endsWith("checkbox/checked/normal.png"));
  // Press and release are sent apart, with a frame between them, so that the pressed state can be
  // seen; a mouseClick would be over before the picture could be checked.
  QTest::mousePress(&scene.window(), Qt::LeftButton, {}, QPoint(20, 20));
  scene.grab();
  EXPECT_EQ(box->property("status").toString(), "pressed");
  EXPECT_TRUE(picture->property("source").toString().endsWith("checkbox/checked/pressed.png"));
  QTest::mouseRelease(&scene.window(), Qt::LeftButton, {}, QPoint(20, 20));
  scene.grab();
  EXPECT_FALSE(scene.root()->property("on").toBool());
  EXPECT_EQ(box->property("status").toString(), "normal");
  EXPECT_TRUE(picture->property("source").toString().endsWith("checkbox/unchecked/normal.png"));
}

TEST(FduiVESKScrollView, WithNothingToScrollTheScrollerHidesAndTheWheelStopsThere) {
  // The MouseArea lies under the scroll view and counts the wheel events that get through to it.
  Scene scene(400, 400, R"(Item {
    property int wheels: 0
    MouseArea { anchors.fill: parent; onWheel: (wheel) => parent.wheels++ }
    VESKScrollView { objectName: "text"; width: 300; height: 300; content: "short text" }
  })");
  auto* text = scene.find("text");
  ASSERT_TRUE(text);
  scene.grab();
  EXPECT_FALSE(text->property("scrollable").toBool());
  EXPECT_FALSE(text->findChild<QQuickItem*>("scroller")->isVisible());
  // A text that fits counts as read from the start. The licence screen relies on this to enable
  // its answers for a short text.
  EXPECT_TRUE(text->property("isFinished").toBool());
  const auto wheel = [&] {
    // One wheel notch downwards, an angle delta of -120, at a point that both the scroll view and
    // the MouseArea cover. sendEvent delivers it before returning.
    QWheelEvent event(QPointF(100, 100), QPointF(100, 100), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&scene.window(), &event);
    scene.grab();
  };
  wheel();
  EXPECT_EQ(scene.root()->property("wheels").toInt(), 0);
  EXPECT_EQ(text->property("contentY").toDouble(), 0);
}

// Adds nothing to the fixture but the suite's name. GoogleTest makes a new fixture for each test,
// so the manager, the posts and quits_ start afresh.
class FduiEULAViewTest : public WithPermissionManager {};

TEST_F(FduiEULAViewTest, AShortTextEnablesTheAnswersWithoutScrolling) {
  Scene scene(1280, 680, R"(EULAView { contentKey: "short licence" })");
  ASSERT_TRUE(scene.root());
  scene.grab();
  EXPECT_TRUE(scene.root()->property("isFinished").toBool());
  EXPECT_FALSE(scene.find("agree")->property("isDisabled").toBool());
  EXPECT_FALSE(scene.find("licence")->property("scrollable").toBool());
}

// Being finished is a latch: it is set when the end is reached and stays set when the reader
// scrolls back to the top, so the answers do not go dead again.
TEST_F(FduiEULAViewTest, TheAnswersWaitForTheEndOfTheTextAndStayEnabled) {
  Scene scene(1280, 680, "EULAView {}");
  ASSERT_TRUE(scene.root());
  scene.save("eula_unread_1280x680");
  auto* licence = scene.find("licence");
  ASSERT_TRUE(licence);
  EXPECT_TRUE(licence->property("scrollable").toBool());
  EXPECT_FALSE(scene.root()->property("isFinished").toBool());
  EXPECT_TRUE(scene.find("agree")->property("isDisabled").toBool());

  // Clicking the disabled agree button does nothing.
  const QRectF agree = Geometry(scene.find("agree"));
  // The rectangle is measured once and used for both clicks, so the same point must do nothing now
  // and agree after the text has been read.
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, agree.center().toPoint());
  scene.grab();
  EXPECT_FALSE(manager_->eulaAgreed());

  // Calls the QML function by name. A name that does not match would not stop the build; it would
  // show up as isFinished staying false below.
  QMetaObject::invokeMethod(licence, "scrollToEnd");
  scene.grab();
  EXPECT_TRUE(scene.root()->property("isFinished").toBool());
  scene.save("eula_read_1280x680");
  auto* flickable = licence->findChild<QQuickItem*>("flickable");
  // Scrolls back to the top behind the view's own functions, to show that the latch holds.
  flickable->setProperty("contentY", 0);
  scene.grab();
  EXPECT_TRUE(scene.root()->property("isFinished").toBool());
  EXPECT_FALSE(scene.find("agree")->property("isDisabled").toBool());

  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, agree.center().toPoint());
  scene.grab();
  EXPECT_TRUE(manager_->eulaAgreed());
}

// Both answers are gated: while the text is unread neither a click nor a key answers.
TEST_F(FduiEULAViewTest, NeitherAnswerActsBeforeTheEndOfTheText) {
  Scene scene(1280, 680, "EULAView {}");
  ASSERT_TRUE(scene.root());
  scene.activate();
  // Each answer is tried by pointer first; the keys follow below, where Tab must not bring either
  // button within reach of Return or Space.
  for (const char* answer : {"agree", "disagree"}) {
    EXPECT_TRUE(scene.find(answer)->property("isDisabled").toBool()) << answer;
    QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, Geometry(scene.find(answer)).center().toPoint());
    scene.grab();
  }
  scene.key(Qt::Key_Tab);
  scene.key(Qt::Key_Return);
  scene.key(Qt::Key_Tab);
  scene.key(Qt::Key_Space);
  EXPECT_FALSE(manager_->eulaAgreed());
  EXPECT_EQ(quits_, 0);
  // Declining posts one message as well as quitting, so an empty list shows that the disagree
  // button did not act in part.
  EXPECT_TRUE(center_.posts().empty());
  EXPECT_FALSE(scene.root()->property("isFinished").toBool());
}

// The licence read and answered without a pointer: the text has the keys from the start; arrows,
// Page Down, End and Ctrl+End scroll it; Tab then goes round the text and the two answers.
TEST_F(FduiEULAViewTest, TheLicenceCanBeReadAndAnsweredWithTheKeyboard) {
  // A text of several pages.
  Scene scene(1280, 680, R"(EULAView { contentKey: "A line of the licence.\n".repeat(120) })");
  ASSERT_TRUE(scene.root());
  scene.activate();
  auto* licence = scene.find("licence");
  auto* flickable = licence->findChild<QQuickItem*>("flickable");
  auto* agree = scene.find("agree");
  auto* disagree = scene.find("disagree");
  ASSERT_TRUE(flickable && agree && disagree);
  EXPECT_TRUE(licence->hasActiveFocus());
  const double view = flickable->height();
  // The largest contentY: the text's height less the visible height.
  const double end = flickable->property("contentHeight").toDouble() - view;
  // The text must be long enough that Down and one Page Down cannot finish it. Down moves less
  // than a quarter of a view and Page Down at most one, so they reach under 1.25 views, while the
  // end lies beyond 2.
  ASSERT_GT(end, 2 * view);
  const auto y = [&] { return flickable->property("contentY").toDouble(); };

  // Tab has nowhere else to go while the answers are disabled.
  scene.key(Qt::Key_Tab);
  EXPECT_TRUE(licence->hasActiveFocus());
  scene.key(Qt::Key_Down);
  EXPECT_GT(y(), 0);
  EXPECT_LT(y(), view / 4);
  const double before = y();
  scene.key(Qt::Key_PageDown);
  // A page moves by more than half a view but no more than a whole one, so no line is skipped
  // between two pages.
  EXPECT_GT(y() - before, view / 2);
  EXPECT_LE(y() - before, view);
  EXPECT_FALSE(scene.root()->property("isFinished").toBool());
  scene.key(Qt::Key_End);
  EXPECT_DOUBLE_EQ(y(), end);
  EXPECT_TRUE(scene.root()->property("isFinished").toBool());
  scene.key(Qt::Key_Home);
  EXPECT_EQ(y(), 0);
  scene.key(Qt::Key_End, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(y(), end);
  // Moves off the end before the Tab checks, so the answers must be reachable through the latch
  // and not through the present scroll position.
  scene.key(Qt::Key_PageUp);
  EXPECT_LT(y(), end);

  // With the answers enabled the order is text, agree, disagree and back to the text; Backtab
  // walks it the other way.
  scene.key(Qt::Key_Tab);
  EXPECT_TRUE(agree->hasActiveFocus());
  scene.save("eula_agree_focused_1280x680");
  scene.key(Qt::Key_Tab);
  EXPECT_TRUE(disagree->hasActiveFocus());
  scene.key(Qt::Key_Tab);
  EXPECT_TRUE(licence->hasActiveFocus());
  scene.key(Qt::Key_Backtab);
  EXPECT_TRUE(disagree->hasActiveFocus());
  // A click in the text leaves the keys where they are.
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, Geometry(licence).center().toPoint());
  scene.grab();
  EXPECT_TRUE(disagree->hasActiveFocus());
  // Disagree has the focus here, so one step back lands on agree, and Return must press that
  // button: agreed is set and quits_ stays 0.
  scene.key(Qt::Key_Backtab);
  ASSERT_TRUE(agree->hasActiveFocus());
  scene.key(Qt::Key_Return);
  EXPECT_TRUE(manager_->eulaAgreed());
  EXPECT_EQ(quits_, 0);
}

TEST_F(FduiEULAViewTest, SpaceOnDisagreeDeclines) {
  Scene scene(1280, 680, R"(EULAView { contentKey: "short" })");
  scene.activate();
  // The short text enables both answers at once, and the text has the keys first. The first Tab
  // therefore reaches agree and the second disagree.
  scene.key(Qt::Key_Tab);
  scene.key(Qt::Key_Tab);
  ASSERT_TRUE(scene.find("disagree")->hasActiveFocus());
  scene.key(Qt::Key_Space);
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(manager_->eulaAgreed());
}

TEST_F(FduiEULAViewTest, DecliningQuits) {
  Scene scene(1280, 680, R"(EULAView { contentKey: "short" })");
  scene.grab();
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, Geometry(scene.find("disagree")).center().toPoint());
  scene.grab();
  EXPECT_EQ(quits_, 1);
  // Declining tells the centre once and also calls the quit callback once.
  EXPECT_EQ(center_.posts().size(), 1u);
}

TEST_F(FduiEULAViewTest, CardKeepsFourToThreeWithinItsMargin) {
  struct Case {
    int width, height;
    QSizeF area, card;
  };
  // At 1280 wide the area is 800 by 600, already 4:3, so the card fills it. At 640 the area is 576
  // by 600, so width is the limit and the card is 576 * 3 / 4 = 432 high, centred in the window.
  const Case cases[] = {
      {1280, 680, {800, 600}, {800, 600}},
      {640, 680, {576, 600}, {576, 432}},
  };
  for (const auto& c : cases) {
    Scene scene(c.width, c.height, "EULAView {}");
    ASSERT_TRUE(scene.root());
    scene.grab();
    const QRectF area = Geometry(scene.find("cardArea"));
    const QRectF card = Geometry(scene.find("card"));
    EXPECT_EQ(area.size(), c.area) << c.width;
    EXPECT_EQ(card.size(), c.card) << c.width;
    EXPECT_EQ(card.center(), QPointF(c.width / 2.0, c.height / 2.0));
    EXPECT_EQ(Geometry(scene.find("logo")).size(), QSizeF(236, 29));
    // The wide pictures are saved by the test that reads the text to its end, so this one saves
    // the narrow pair.
    if (c.width == 640) {
      scene.save("eula_unread_640x680");
      QMetaObject::invokeMethod(scene.find("licence"), "scrollToEnd");
      scene.save("eula_read_640x680");
    }
  }
}

class FduiPermissionLayerTest : public WithPermissionManager {};

TEST_F(FduiPermissionLayerTest, OverlayAndPromptSizesAndScreens) {
  // Both widths share one manager, while each pass has its own Scene. A pass must therefore end
  // with the prompt closed, or the next would fail its check that the popup is hidden.
  for (const int width : {1280, 640}) {
    const std::string size = std::to_string(width) + "x680";
    Scene scene(width, 680, "Item { PermissionLayer {} }");
    // One missing permission of the three is enough to bring up the overlay.
    manager_->applyPermissions({true, false, true});
    scene.grab();
    auto* overlay = scene.find("overlay");
    auto* popup = scene.find("popup");
    ASSERT_TRUE(overlay && popup);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_FALSE(popup->isVisible());
    // The notice is 720 wide in the large window; in the small one it is 640 - 32 = 608.
    EXPECT_EQ(Geometry(scene.find("notice")).width(), width == 1280 ? 720 : 608);
    EXPECT_GE(Geometry(scene.find("notice")).height(), 300);
    EXPECT_EQ(Geometry(scene.find("errorImage")).size(), QSizeF(120, 120));
    scene.save("overlay_" + size);

    // All permissions are granted before the prompt is requested, so the overlay is gone and the
    // prompt is pictured alone.
    manager_->applyPermissions({true, true, true});
    center_.deliver("com.vesk.qyx.event.app.permission.screenrecording.request");
    // The flag is waited for and not read at once, since the request may take a turn of the event
    // loop to reach the manager.
    SpinUntil([&] { return manager_->showScreenRecording(); });
    scene.grab();
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(Geometry(popup->findChild<QQuickItem*>("card")).size(), QSizeF(420, 250));
    scene.save("popup_" + size);

    // Pressing the prompt's button must clear the manager's flag, and the popup follows that flag.
    QTest::mouseClick(&scene.window(), Qt::LeftButton, {},
                      Geometry(popup->findChild<QQuickItem*>("button")).center().toPoint());
    scene.grab();
    EXPECT_FALSE(manager_->showScreenRecording());
    EXPECT_FALSE(popup->isVisible());
  }
}

TEST_F(FduiPermissionLayerTest, TabGivesThePromptsButtonTheKeysAndSpacePressesIt) {
  Scene scene(1280, 680, "Item { PermissionLayer {} }");
  // The prompt is raised before the window is activated, so the layer is already showing when the
  // first key arrives.
  center_.deliver("com.vesk.qyx.event.app.permission.screenrecording.request");
  ASSERT_TRUE(SpinUntil([&] { return manager_->showScreenRecording(); }));
  scene.activate();
  auto* button = scene.find("popup")->findChild<QQuickItem*>("button");
  ASSERT_TRUE(button);
  // The layer holds the keys; only Tab gives them to the button, and more Tabs keep them there.
  scene.key(Qt::Key_Space);
  // Space before any Tab must leave the prompt open, so that a key meant for something else does
  // not dismiss it.
  EXPECT_TRUE(manager_->showScreenRecording());
  scene.key(Qt::Key_Tab);
  EXPECT_TRUE(button->hasActiveFocus());
  // The button is the one stop inside the prompt, so another Tab must not carry the focus to items
  // behind it.
  scene.key(Qt::Key_Tab);
  EXPECT_TRUE(button->hasActiveFocus());
  scene.save("popup_button_focused");
  scene.key(Qt::Key_Space);
  EXPECT_FALSE(manager_->showScreenRecording());
}

TEST_F(FduiPermissionLayerTest, TakesClicksWheelAndKeysFromWhatLiesBelowWhileItShows) {
  // The counters belong to items under the layer: a full-size MouseArea for clicks and a focused
  // Item for keys. A count above 0 means that input got through.
  Scene scene(800, 680, R"(Item {
    property int clicks: 0
    property int keys: 0
    MouseArea { anchors.fill: parent; onClicked: parent.clicks++ }
    Item { id: below; objectName: "below"; focus: true; Keys.onPressed: parent.keys++ }
    PermissionLayer { id: layer }
  })");
  manager_->applyPermissions({false, true, true});
  scene.grab();
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, QPoint(100, 100));
  // Tab is tried as well as a plain letter because it could otherwise move the focus out of the
  // layer to what lies below.
  QTest::keyClick(&scene.window(), Qt::Key_Tab);
  QTest::keyClick(&scene.window(), Qt::Key_A);
  scene.grab();
  EXPECT_EQ(scene.root()->property("clicks").toInt(), 0);
  EXPECT_EQ(scene.root()->property("keys").toInt(), 0);

  // The second half is the control: the same click and letter now count once each, which shows
  // that the zeros above came from the layer and not from input that missed its target.
  manager_->applyPermissions({true, true, true});
  scene.grab();
  // The layer held the keys while it showed, so the test hands them to the item below itself.
  scene.find("below")->forceActiveFocus();
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, QPoint(100, 100));
  QTest::keyClick(&scene.window(), Qt::Key_A);
  scene.grab();
  EXPECT_EQ(scene.root()->property("clicks").toInt(), 1);
  EXPECT_EQ(scene.root()->property("keys").toInt(), 1);
}

}  // namespace
}  // namespace fdui
