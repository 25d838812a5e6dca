// The device web view with the real engine against the web framework stand-in: the page reaches
// the file chooser only from the framework's main frame, answers arrive through window.UwptoHtml,
// and links leave for the user's browser (a fake xdg-open on PATH) or nowhere.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>

#include <QApplication>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTest>
#include <QWebSocket>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FDUIService/Utils/FilePanel.h"
#include "FDUIService/ViewModel/ContentModel.h"
#include "FDUIService/Web/DeviceWebHost.h"
#include "FDUIService/tests/recording_log.h"
#include "platform/desktop/testing/qt_wait.h"
#include "qyx/percent_encoding.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"

namespace fdui {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The engine takes its time: a wait allows 20 s unless told otherwise.
bool Spin(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return platform::desktop::testing::SpinUntil(done, limit);
}

// Returns the first visible file dialog, or null when there is none. The check for visibility
// leaves out a dialog that has been closed but not yet deleted.
QFileDialog* OpenDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script appends its arguments as one line to a log beside itself, so the number of lines
    // is the number of launches.
    qyx::testing::WriteFile(bin_.path() + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.log\"\n");
    ::chmod((bin_.path() + "/xdg-open").c_str(), 0755);
    // The fake's folder goes first so that it wins over an installed xdg-open. The rest of PATH is
    // kept because node is looked up there.
    path_.emplace("PATH", bin_.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

    // Port 0 lets the system choose a free one, so the output has to be captured to learn which it
    // was.
    auto framework = qyx::testing::Process::Start({"node", WEB_FRAMEWORK_JS, "--port", "0"}, std::nullopt,
                                                  qyx::testing::Output::kCapture);
    ASSERT_TRUE(framework);
    framework_.emplace(std::move(*framework));
    std::smatch match;
    for (auto line = framework_->ReadLine(20s); line; line = framework_->ReadLine(20s)) {
      static const std::regex listening("web framework listening on 127\\.0\\.0\\.1:(\\d+)");
      if (std::regex_search(*line, match, listening)) {
        port_ = match[1];
        break;
      }
    }
    ASSERT_FALSE(port_.empty()) << "the stand-in did not start";
    // Written before the engine is made, so the port is already in the configuration when the
    // first device page is asked for.
    qyx::testing::WriteFile(home_.ConfigPath(),
                            json{{"hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport", port_}}.dump());

    // Connected before the socket opens, so no message is missed. Text that isn't JSON gives a
    // discarded value instead of an exception and still takes a place in the list, which is why
    // Next checks is_object first.
    QObject::connect(&hub_, &QWebSocket::textMessageReceived, [this](const QString& text) {
      hubMessages_.push_back(json::parse(text.toStdString(), nullptr, false));
    });
    hub_.open(QUrl(QString::fromStdString("ws://127.0.0.1:" + port_ + "/?role=test")));
    ASSERT_TRUE(Spin([this] { return hub_.state() == QAbstractSocket::ConnectedState; }));

    // Reaches only hosts made from now on, so it comes before the engine loads the page.
    DeviceWebHost::setLogForNewHosts(log_.get());
    engine_ = std::make_unique<QQmlApplicationEngine>();
    // Set before the load, so the name is known when the harness file's bindings are first
    // evaluated.
    engine_->rootContext()->setContextProperty(
        "webViewQml", QStringLiteral("qrc:/qt-project.org/imports/Ferrodock/UIService/Web/VESKWebView.qml"));
    engine_->load(QUrl::fromLocalFile(QStringLiteral(FDUI_TESTS_DIR "/web_view_harness.qml")));
    ASSERT_FALSE(engine_->rootObjects().isEmpty());
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    content_ = qobject_cast<ContentModel*>(window_->property("content").value<QObject*>());
    ASSERT_TRUE(content_);

    vesk::shared::Device keyboard;
    keyboard.productID = 6787;
    // The space and the plus sign don't survive in a URL unless they are encoded.
    keyboard.serialNumber = "KB 01+";
    keyboard.name = "Keyboard";
    content_->setDevices({keyboard});
    content_->selectDevice(keyboard);
    // Selecting a device only starts the load. Without this wait a test's first command could
    // reach the hub before there is a page to take it.
    ASSERT_TRUE(Spin([this] { return PagesOnHub() == 1; })) << "the device page never joined the hub";
  }
  void TearDown() override {
    // A test may end with a chooser still open. It is rejected while the engine's objects still
    // exist, and the log is taken away only after they are gone.
    if (QFileDialog* dialog = OpenDialog()) dialog->reject();
    engine_.reset();
    DeviceWebHost::setLogForNewHosts(nullptr);
    hub_.close();
  }

  // Asks the hub who is connected and counts the pages. Only replies after `before` are looked at,
  // so an earlier answer with the same id isn't taken for this one. The result is -1 when no reply
  // comes within 5 s, which keeps silence apart from a count of 0. It leaves from_ alone.
  int PagesOnHub() {
    const auto before = hubMessages_.size();
    hub_.sendTextMessage(QStringLiteral(R"({"id":"c","cmd":"clients"})"));
    int pages = -1;
    Spin([&] {
      for (auto i = before; i < hubMessages_.size(); ++i) {
        if (hubMessages_[i].value("id", "") == "c") {
          pages = 0;
          for (const auto& role : hubMessages_[i]["roles"]) pages += role == "alertPage";
          return true;
        }
      }
      return false;
    }, 5s);
    return pages;
  }
  // Takes the action by value and adds the command to its own copy: {"action":"post"} goes out
  // with "cmd":"page" beside it.
  void Page(json action) {
    action["cmd"] = "page";
    hub_.sendTextMessage(QString::fromStdString(action.dump()));
  }
  // The next hub message with `cmd`, starting at `from_`.
  std::optional<json> Next(const std::string& cmd, std::chrono::milliseconds limit = 20s) {
    std::optional<json> found;
    Spin([&] {
      // Messages of other kinds are passed over for good, so waiting for a later kind first loses
      // the earlier ones. The match is consumed too, and the next call starts after it. On a
      // timeout everything received so far has been used up.
      for (; from_ < hubMessages_.size(); ++from_) {
        if (hubMessages_[from_].is_object() && hubMessages_[from_].value("cmd", "") == cmd) {
          found = hubMessages_[from_++];
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }
  std::string BrowserLog() { return qyx::testing::ReadFile(bin_.path() + "/xdg-open.log"); }
  std::size_t BrowserLaunches() {
    const std::string log = BrowserLog();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  std::string Framework() const { return "http://127.0.0.1:" + port_; }
  static std::string Encoded(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
  }
  // The next report of the test page `page` that has `key`.
  std::optional<json> NextOf(const std::string& page, const std::string& key, std::chrono::milliseconds limit = 20s) {
    // One deadline covers all the calls to Next. Reports from other pages use up the time instead
    // of starting the wait afresh.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (auto left = limit; left > 0ms;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())) {
      auto report = Next("pageDone", left);
      if (!report) return std::nullopt;
      if (report->value("page", "") == page && report->contains(key)) return report;
    }
    return std::nullopt;
  }
  // Clicks into the page until the test page `page` reports `key` (the engine may drop a click
  // that comes before the page's first frame has reached the window).
  std::optional<json> ClickUntil(const std::string& page, const std::string& key) {
    // Up to five clicks with 3 s for each. The page may therefore have seen more than one click by
    // the time a report arrives.
    for (int i = 0; i < 5; ++i) {
      QTest::mouseClick(window_, Qt::LeftButton, {}, QPoint(40, 20));
      if (auto report = NextOf(page, key, 3s)) return report;
    }
    return std::nullopt;
  }
  // The host's log lines holding `text`.
  std::vector<std::string> LogLines(const std::string& text) {
    // Lines are written from a queue, so without the flush the newest ones could be missing.
    vesk::shared::VESKLog::flush();
    std::vector<std::string> found;
    for (const auto& line : lines_->lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Declared ahead of log_, whose initialiser uses it. Both come before engine_, so they are still
  // there while the engine is destroyed.
  std::shared_ptr<vesk::shared::test::RecordingWriter> lines_ = std::make_shared<vesk::shared::test::RecordingWriter>();
  std::unique_ptr<vesk::shared::VESKLog> log_ = vesk::shared::test::RecordingLogger(lines_, log_);
  qyx::testing::TempHome home_;
  qyx::testing::TempDir bin_;
  qyx::testing::TempDir files_;
  std::optional<qyx::testing::ScopedEnv> path_;
  std::optional<qyx::testing::Process> framework_;
  std::string port_;
  QWebSocket hub_;
  std::vector<json> hubMessages_;
  // Index of the first message that Next has not yet looked at; it only grows during a test.
  std::size_t from_ = 0;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  // Owned by the engine, as is the content model below, so neither may be used once TearDown has
  // reset it.
  QQuickWindow* window_ = nullptr;
  ContentModel* content_ = nullptr;
};

TEST_F(WebViewTest, FileChooserAnswersOnlyTheFrameworkPage) {
  // The space in the folder's name makes the expected answer depend on the path being encoded.
  const std::string folder = files_.path() + "/My Pics";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);

  // Cancelled: no answer. Then chosen: the answer is the first the page gets.
  Page({{"action", "post"}, {"body", R"({"Mode":"21"})"}});
  ASSERT_TRUE(Spin([] { return OpenDialog() != nullptr; })) << "no chooser opened";
  OpenDialog()->reject();
  // Without waiting for the first dialog to go, the next wait could be met by that one instead of
  // a new chooser.
  ASSERT_TRUE(Spin([] { return OpenDialog() == nullptr; }));
  Page({{"action", "post"}, {"body", R"({"Mode":"21"})"}});
  ASSERT_TRUE(Spin([] { return OpenDialog() != nullptr; }));
  OpenDialog()->setDirectory(QString::fromStdString(folder));
  // accept is protected in QFileDialog, so it is called by name through the meta-object.
  QMetaObject::invokeMethod(OpenDialog(), "accept");
  const auto answer = Next("UwptoHtml");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->value("reply", "")),
            json({{"ID", "14"}, {"Parameter_1", qyx::PercentEncode(folder, qyx::kUrlPathKept)}, {"Parameter_2", "true"}}));

  // A frame of another origin (localhost is not 127.0.0.1) gets no handler and no chooser.
  const std::string frame = "http://localhost:" + port_ + "/6787?post=" + QUrl::toPercentEncoding(R"({"Mode":"21"})").toStdString();
  Page({{"action", "frame"}, {"url", frame}});
  const auto report = Next("frameReport");
  ASSERT_TRUE(report);
  // The default is true, so a report that lacks the field fails the check as well.
  EXPECT_FALSE(report->value("handler", true));
  // Printed for information only; the test passes with either value.
  std::fprintf(stderr, "web channel transport in a subframe: %s\n", report->value("transport", false) ? "yes" : "no");
  EXPECT_EQ(OpenDialog(), nullptr);
}

TEST_F(WebViewTest, LinksLeaveForTheBrowserOrNowhere) {
  // New windows: never from a script on its own, nor from a frame of another origin; once after
  // the user's click in the framework's page.
  Page({{"action", "open"}, {"url", "http://example.com/by-script"}});
  const std::string burst =
      "<script>for (var i = 0; i < 100; i++) window.open('https://example.com/' + i);</script>";
  // A data: address has an origin of its own, so this frame isn't the framework's page. Its script
  // asks for 100 windows with no click at all.
  Page({{"action", "frame"}, {"url", "data:text/html," + QUrl::toPercentEncoding(QString::fromStdString(burst)).toStdString()}});
  Page({{"action", "open"}, {"url", "file:///etc/passwd"}});
  Page({{"action", "openOnClick"}, {"url", "http://example.com/a b"}});
  std::optional<json> done;
  // The earlier commands send reports as well. They are skipped until the one that says the click
  // is armed; a timeout leaves `done` empty and ends the loop.
  while ((done = Next("pageDone")) && done->value("action", "") != "openOnClick") {
  }
  ASSERT_TRUE(done) << "the page never armed its click";
  QTest::mouseClick(window_, Qt::LeftButton, {}, QPoint(40, 20));
  ASSERT_TRUE(Spin([this] { return !BrowserLog().empty(); })) << "xdg-open never ran";
  // Compares the whole log, so it also shows that the script's window, the frame's hundred and the
  // file: address launched nothing. The space arrives as %20.
  EXPECT_EQ(BrowserLog(), "http://example.com/a%20b\n");

  // The page leaving the framework's origin: to the browser after the user's click in it, once a
  // second has passed since the window above.
  QTest::mouseClick(window_, Qt::LeftButton, {}, QPoint(40, 20));
  // The command is repeated about every 500 ms for up to 4 s, so tries that come before the second
  // is over may be dropped and a later one gets through. The last check compares the whole log and
  // so allows only one launch for all the tries.
  ASSERT_TRUE(Spin([this] {
    Page({{"action", "navigate"}, {"url", "https://example.org/"}});
    return Spin([this] { return BrowserLog().find("https://example.org/") != std::string::npos; }, 500ms);
  }, 4s)) << BrowserLog();
  // The device page is still there and still served.
  Page({{"action", "post"}, {"body", R"({"Mode":"12"})"}});
  // An opened chooser shows that the page's message still reaches the host after the navigation
  // was turned away.
  EXPECT_TRUE(Spin([] { return OpenDialog() != nullptr; })) << "the page left";
  EXPECT_EQ(BrowserLog(), "http://example.com/a%20b\nhttps://example.org/\n");
}

TEST_F(WebViewTest, BridgeServesTheNextPageAfterAChange) {
  // Bodies that aren't requests, sent to the first page before the change of device, must not stop
  // the bridge from serving the next one.
  for (int i = 0; i < 3; ++i) Page({{"action", "post"}, {"body", "not a request"}});
  vesk::shared::Device mouse;
  mouse.productID = 6802;
  mouse.serialNumber = "MS1";
  content_->setDevices({content_->devices()[0], mouse});
  content_->selectDevice(mouse);
  std::optional<json> done;
  // The old page may still answer for a while, with its own pid. The post is repeated until a
  // report carries "6802", which shows that the new page is the one listening.
  ASSERT_TRUE(Spin([&] {
    Page({{"action", "post"}, {"body", "not a request"}});
    done = Next("pageDone", 2s);
    return done && done->value("pid", "") == "6802";
  }));
  Page({{"action", "post"}, {"body", R"({"Mode":"12"})"}});
  EXPECT_TRUE(Spin([] { return OpenDialog() != nullptr; })) << "the next page's message never arrived";
}

TEST_F(WebViewTest, TheMainFrameLeavesForTheBrowserOnlyOnceAfterAClick) {
  // A page that sends itself elsewhere every 30 ms, with nobody touching it: nothing opens, and
  // the drops are logged at most once a second.
  const auto started = std::chrono::steady_clock::now();
  // 60 tries 30 ms apart keep the page busy for about 1.8 s, long enough for the limit of one log
  // line a second to show.
  Page({{"action", "navigate"},
        {"url", Framework() + "/test/leave?every=30&times=60&to=" + Encoded("https://example.com/away")}});
  ASSERT_TRUE(NextOf("leave", "tried")) << "the page never finished";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(BrowserLaunches(), 0u) << BrowserLog();
  const auto drops = LogLines("Navigation to https://example.com/away");
  ASSERT_FALSE(drops.empty()) << "no drop was logged";
  // The seconds are cut down to a whole number, hence the one added. A run of 2.4 s counts as 2
  // and allows three lines, at about 0, 1 and 2 s.
  EXPECT_LE(drops.size(), static_cast<std::size_t>(seconds.count()) + 1);
  EXPECT_NE(drops[0].find("dropped: not after a user action"), std::string::npos) << drops[0];

  // One click while the page tries 100 times: one trip to the browser.
  Page({{"action", "navigate"},
        {"url", Framework() + "/test/leave?every=30&times=100&to=" + Encoded("https://example.com/clicked")}});
  // The click has to fall among the tries, so the test waits for the start and not the end; 100
  // tries at 30 ms leave about 3 s for it.
  ASSERT_TRUE(NextOf("leave", "started"));
  QTest::mouseClick(window_, Qt::LeftButton, {}, QPoint(40, 20));
  ASSERT_TRUE(NextOf("leave", "tried"));
  EXPECT_EQ(BrowserLaunches(), 1u) << BrowserLog();
  // A search backwards from position 0 only matches at the start of the log. The try number that
  // follows depends on when the click landed, so it isn't compared.
  EXPECT_EQ(BrowserLog().rfind("https://example.com/clicked?try=", 0), 0u) << BrowserLog();
}

TEST_F(WebViewTest, OneClickInAFrameOfAnotherOriginTakesOneOfItsTopLinksToTheBrowser) {
  // localhost is another origin than the framework's 127.0.0.1; the frame fills the click's spot.
  const std::string links = "http://localhost:" + port_ + "/test/top-links?count=50&to=" + Encoded("https://example.com/top");
  // The links' address already holds an encoded target and is encoded once more as a whole, so %3A
  // travels as %253A. Each page decodes one layer.
  Page({{"action", "navigate"}, {"url", Framework() + "/test/frame?src=" + Encoded(links)}});
  const auto armed = NextOf("top-links", "armed");
  ASSERT_TRUE(armed) << "the frame never loaded";
  // Confirms that the report came from inside a frame, since the same page opened on its own would
  // not test this case.
  EXPECT_TRUE(armed->value("framed", false));
  ASSERT_TRUE(ClickUntil("top-links", "followed")) << "the frame did not see a click";
  // Once another page has loaded, every one of the links has been asked for.
  Page({{"action", "navigate"}, {"url", Framework() + "/test/popups?count=1"}});
  ASSERT_TRUE(NextOf("popups", "armed"));
  EXPECT_EQ(BrowserLaunches(), 1u) << BrowserLog();
  EXPECT_EQ(BrowserLog().rfind("https://example.com/top?link=", 0), 0u) << BrowserLog();
  // Fifty links were asked for and one was launched, so at least one drop has to be in the log.
  EXPECT_FALSE(LogLines("dropped: not after a user action").empty());
}

TEST_F(WebViewTest, DroppedWindowsLeaveNothingThatHoldsUpTheNextPage) {
  Page({{"action", "navigate"},
        {"url", Framework() + "/test/popups?count=100&to=" + Encoded("https://example.com/pop")}});
  ASSERT_TRUE(NextOf("popups", "armed"));
  // Three clicks 0.2 s apart, each asking for 100 windows.
  ASSERT_TRUE(ClickUntil("popups", "clicks")) << "the page did not see a click";
  // Two more clicks after the one that ClickUntil saw make at least three.
  for (int i = 0; i < 2; ++i) {
    QTest::qWait(200);
    QTest::mouseClick(window_, Qt::LeftButton, {}, QPoint(40, 20));
  }
  std::optional<json> clicked;
  // Reports for the first and second click are read and passed over; the loop ends at a count of
  // three or more, or when no further report comes.
  while ((clicked = NextOf("popups", "clicks")) && clicked->value("clicks", 0) < 3) {
  }
  ASSERT_TRUE(clicked) << "the page did not see three clicks";
  std::fprintf(stderr, "window.open gave the page a window %d times of 100 at the third click\n",
               clicked->value("opened", 0));

  // The next device page runs its script at once.
  vesk::shared::Device mouse;
  mouse.productID = 6802;
  mouse.serialNumber = "MS1";
  content_->setDevices({content_->devices()[0], mouse});
  // Taken right before the selection, so the time covers the whole change of page.
  const auto asked = std::chrono::steady_clock::now();
  content_->selectDevice(mouse);
  std::optional<json> done;
  // The wait is far longer than the 2 s allowed below, so a slow page gets its time printed before
  // the test fails. The short inner wait of 100 ms keeps the polling from adding much to the
  // measured time.
  ASSERT_TRUE(Spin([&] {
    Page({{"action", "post"}, {"body", "not a request"}});
    done = Next("pageDone", 100ms);
    return done && done->value("pid", "") == "6802";
  }, 120s)) << "the next page never ran its script";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::fprintf(stderr, "the next page ran its script %lld ms after it was asked for\n",
               static_cast<long long>(took.count()));
  EXPECT_LT(took, 2s);
}

TEST(DialogFileChooserTest, StartsInHomeWhenThereIsNoDocumentsFolder) {
  qyx::testing::TempHome home("fdui-chooser");
  qyx::testing::TempDir elsewhere("fdui-chooser-cwd");
  const QString working = QDir::currentPath();
  // The working directory is moved away from home, so a dialog that merely starts in the current
  // folder would fail the comparison. It is put back as soon as open has returned.
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(elsewhere.path())));
  DialogFileChooser chooser;
  bool answered = false;
  chooser.open(PanelSetup{}, [&answered](std::optional<std::string>) { answered = true; });
  QDir::setCurrent(working);
  ASSERT_TRUE(Spin([] { return OpenDialog() != nullptr; }));
  EXPECT_EQ(OpenDialog()->directory().absolutePath().toStdString(), home.path());
  // Cancelling has to call back too, or whoever asked would wait for ever.
  OpenDialog()->reject();
  EXPECT_TRUE(Spin([&answered] { return answered; }));
}

}  // namespace
}  // namespace fdui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without an X display the tests draw offscreen, replacing any platform that was already set.
  if (!std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Root in containers needs Chromium's sandbox off; small /dev/shm and no GPU here.
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-dev-shm-usage --disable-gpu", 1);
  // Has to run before the application object is made, and after the Chromium flags are in the
  // environment.
  QtWebEngineQuick::initialize();
  // A QApplication, because the file chooser is a widget and a plain QGuiApplication can't show
  // one.
  QApplication app(argc, argv);
  // Set once for the whole process, before any test makes a content model.
  fdui::ContentModel::setWebViewAvailable(true);
  return RUN_ALL_TESTS();
}
