/*
 * Tests the gear menu and the two alerts it asks through. The menu tests install an alert runner
 * that answers at once, trigger the menu's actions, and compare the order of alerts, signals and
 * quit requests on a fake application bus. The alert tests use real message boxes: one answers a
 * modal box from a timer armed before runAlert is called, the other shows the boxes without
 * modality and measures their icon and text lines. They need a running QApplication.
 */
#include <functional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "platform/desktop/testing/fake_application_bus.h"
#include "zidi/Menu/GearMenu.h"
#include "zidi/Menu/WindowAssets.h"

namespace zidi {
namespace {

TEST(GearMenu, ThreeCommandsAndOneDividerBetweenTheSecondAndTheThird) {
  GearMenu gear;
  // The positions matter beyond this test: other tests trigger commands by index, so 0 and 1 are
  // the first two commands, 2 is the divider and 3 is Quit.
  const auto actions = gear.menu()->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), "Open Main Window");
  EXPECT_EQ(actions[1]->text(), "Uninstall Ferrodock Zidi");
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[3]->text(), "Quit");
  // The menu entry and quitAction() are one object, so a shortcut set on it belongs to the entry
  // as well.
  EXPECT_EQ(actions[3], gear.quitAction());
  EXPECT_EQ(gear.quitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
  for (int i : {0, 1, 3}) EXPECT_FALSE(actions[i]->isSeparator()) << i;
}

TEST(GearMenu, CommandsAskFirstAndQuitEndsTheUIHostFirst) {
  const struct {
    int action;
    // The answer the alert runner gives. Action 0 shows no alert, so its value has no effect
    // there.
    bool confirm;
    // The full expected log in order. A refused alert leaves only the alert entry, which proves
    // that no signal followed it.
    std::vector<std::string> events;
  } rows[] = {
      {0, false, {"openUIApp"}},
      {1, false, {"alert Uninstall Ferrodock Zidi?"}},
      {1, true, {"alert Uninstall Ferrodock Zidi?", "uninstall"}},
      {3, false, {"alert Quit Ferrodock Zidi?"}},
      {3, true, {"alert Quit Ferrodock Zidi?", "UI host com.vesk.fdgearmac.ui /com/vesk/fdgearmac/ui", "quit"}},
  };
  for (const auto& row : rows) {
    GearMenu gear;
    std::vector<std::string> events;
    // Stands in for the modal dialog, so trigger() runs to its end without user input. busy() must
    // already be true while the question is open.
    gear.setAlertRunner([&](const AlertTexts& texts) {
      EXPECT_TRUE(gear.busy());
      events.push_back("alert " + texts.title.toStdString());
      return row.confirm;
    });
    platform::desktop::testing::FakeApplicationBus bus;
    gear.setUIApp(&bus, "com.vesk.fdgearmac.ui", "/com/vesk/fdgearmac/ui");
    QObject::connect(&gear, &GearMenu::openUIAppRequested, [&] { events.push_back("openUIApp"); });
    QObject::connect(&gear, &GearMenu::uninstallRequested, [&] { events.push_back("uninstall"); });
    // The UI host was asked to quit before Zidi's own quit.
    QObject::connect(&gear, &GearMenu::quitRequested, [&] {
      // The bus is read at the moment quitRequested arrives. Had the UI host been asked later, the
      // list would still be empty here and its entry would be absent from the log.
      for (const auto& call : bus.quits) events.push_back("UI host " + call.name.toStdString() + " " + call.path.toStdString());
      events.push_back("quit");
    });
    gear.menu()->actions()[row.action]->trigger();
    EXPECT_EQ(events, row.events) << row.action << " " << row.confirm;
    // The log copies bus.quits only when quitRequested fires, so a stray request in the other rows
    // would go unseen without this direct check.
    if (!(row.action == 3 && row.confirm)) {
      EXPECT_TRUE(bus.quits.empty());
    }
    // The busy state must end on both answers, and also for the command that asks nothing.
    EXPECT_FALSE(gear.busy());
  }
}

TEST(GearMenu, WithoutAUIHostIdQuitEndsZidiAlone) {
  const struct {
    bool withBus;
    const char* id;
    // One request needs both a bus and a non-empty id: the first row has both and expects 1, the
    // others lack one of them and expect 0.
    std::size_t quits;
  } rows[] = {{true, "com.vesk.fdgearmac.ui", 1}, {true, "", 0}, {false, "com.vesk.fdgearmac.ui", 0}};
  for (const auto& row : rows) {
    platform::desktop::testing::FakeApplicationBus bus;
    GearMenu gear;
    gear.setAlertRunner([](const AlertTexts&) { return true; });
    gear.setUIApp(row.withBus ? &bus : nullptr, row.id, "/com/vesk/fdgearmac/ui");
    QSignalSpy quit(&gear, &GearMenu::quitRequested);
    gear.showQuitAlert();
    EXPECT_EQ(bus.quits.size(), row.quits) << row.id;
    // Zidi's own quit is signalled once in each row, whether or not a UI host could be asked.
    EXPECT_EQ(quit.count(), 1);
  }
}

TEST(GearMenu, AlertTextsAndButtons) {
  const AlertTexts quit = quitAlertTexts();
  EXPECT_EQ(quit.title, "Quit Ferrodock Zidi?");
  EXPECT_FALSE(quit.message.isEmpty());
  EXPECT_EQ(quit.confirm, "Quit");
  EXPECT_EQ(quit.cancel, "Cancel");
  const AlertTexts uninstall = uninstallAlertTexts();
  EXPECT_EQ(uninstall.title, "Uninstall Ferrodock Zidi?");
  EXPECT_EQ(uninstall.confirm, "Uninstall");
  EXPECT_EQ(uninstall.cancel, "Cancel");
}

// Answers the next modal alert with answer(box) once it shows.
void AnswerAlert(const std::function<void(QMessageBox*)>& answer, AlertTexts expected) {
  // Must be called before runAlert, because the box is answered from inside the event loop that
  // runs while the alert is open. The timer has no parent and deletes itself after its one answer.
  auto* poll = new QTimer;
  // Everything is captured by copy, since this function has returned by the time the timer fires.
  QObject::connect(poll, &QTimer::timeout, [poll, answer, expected] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // No visible modal box yet: keep the timer running and look again at the next tick, 10 ms
    // later.
    if (box == nullptr || !box->isVisible()) return;
    // Stopped before answering, so events handled during the answer cannot lead to a second one.
    // deleteLater is needed because this code runs inside the timer's own signal.
    poll->stop();
    poll->deleteLater();
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(box->text(), expected.title);
    EXPECT_EQ(box->informativeText(), expected.message);
    // The default button, which Return presses, is the confirming one; the escape button below is
    // the cancelling one.
    auto* confirm = qobject_cast<QPushButton*>(box->defaultButton());
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), expected.confirm);
    ASSERT_NE(box->escapeButton(), nullptr);
    EXPECT_EQ(qobject_cast<QPushButton*>(box->escapeButton())->text(), expected.cancel);
    answer(box);
  });
  poll->start(10);
}

TEST(Alert, ConfirmOnlyByTheFirstButtonEscAndCloseCancel) {
  const struct {
    const char* how;
    std::function<void(QMessageBox*)> answer;
    bool confirmed;
  } rows[] = {
      {"confirm", [](QMessageBox* box) { box->defaultButton()->click(); }, true},
      {"cancel", [](QMessageBox* box) { qobject_cast<QAbstractButton*>(box->escapeButton())->click(); }, false},
      {"esc", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
      {"close", [](QMessageBox* box) { box->close(); }, false},
  };
  for (const auto& row : rows) {
    const AlertTexts texts = quitAlertTexts();
    // Arm the answer first: runAlert gives control back only once the box has been answered.
    AnswerAlert(row.answer, texts);
    EXPECT_EQ(runAlert(texts), row.confirmed) << row.how;
  }
}

// The default style with the application's icon, and a message that reads in two or three lines
// (not a narrow column of five). Pictures in the screens folder.
TEST(Alert, ShowsTheApplicationsIconAndTheMessageInTwoOrThreeLines) {
  const struct {
    const char* name;
    AlertTexts texts;
  } alerts[] = {{"quit-alert", quitAlertTexts()}, {"uninstall-alert", uninstallAlertTexts()}};
  for (const auto& alert : alerts) {
    SCOPED_TRACE(alert.name);
    const auto box = makeAlert(alert.texts);
    // Without modality the box can be shown and measured here while the test goes on, with no
    // answer needed.
    box->setWindowModality(Qt::NonModal);
    box->show();
    // Lets the pending show and layout events run, so the labels have their final widths before
    // they are measured.
    QApplication::processEvents();
    const QPixmap icon = box->iconPixmap();
    ASSERT_FALSE(icon.isNull());
    // Compared in device-independent units: on a screen with ratio 2 the pixmap holds twice as
    // many pixels per side and still matches.
    EXPECT_EQ(icon.deviceIndependentSize().toSize(), QSize(kAlertIconSize, kAlertIconSize));
    // Scaled to the icon's real pixel size, and both images are brought to one format, so the
    // comparison is about pixels and not about storage.
    const QImage expected = QPixmap(appIconPath())
                                .scaled(icon.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(icon.toImage().convertToFormat(QImage::Format_ARGB32), expected);
    // Qt's message box gives its inner labels these object names; there is no public accessor for
    // them.
    const auto* message = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(message, nullptr);
    ASSERT_TRUE(message->isVisible());
    // The lines the label wraps its text into at the width it was given.
    const auto lines = [](const QLabel* label) {
      const QFontMetrics metrics = label->fontMetrics();
      // Only the width limits the wrapping; the height of 100000 is just large enough not to
      // matter. With a line spacing of 16, a wrapped height of 48 counts as 48 / 16 = 3 lines.
      const QRect wrapped = metrics.boundingRect(QRect(0, 0, label->contentsRect().width(), 100000), Qt::TextWordWrap,
                                                 label->text());
      return wrapped.height() / metrics.lineSpacing();
    };
    EXPECT_GE(lines(message), 2) << message->width();
    EXPECT_LE(lines(message), 3) << message->width();
    const auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(lines(title), 1);
    QDir().mkpath(QStringLiteral(QYX_SCREENS_DIR));
    box->grab().save(QStringLiteral(QYX_SCREENS_DIR "/%1.png").arg(QString::fromUtf8(alert.name)));
    box->close();
  }
}

}  // namespace
}  // namespace zidi
