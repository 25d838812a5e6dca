#include "FDUIService/ViewModel/PageBridge.h"

#include <QJSEngine>
#include <gtest/gtest.h>

#include "SharedLibrary/tests/recording_log.h"
#include "platform/process/testing/fake_runner.h"

namespace fdui {
namespace {

using vesk::shared::test::RecordingLogger;
using vesk::shared::test::RecordingWriter;

class StubChooser final : public FileChooser {
 public:
  void open(const PanelSetup& setup, Done done) override {
    opened.push_back(setup.mode);
    pending = std::move(done);
  }
  void answer(std::optional<std::string> path) {
    auto done = std::move(pending);
    pending = nullptr;
    done(std::move(path));
  }
  std::vector<std::string> opened;
  Done pending;
};

class PageBridgeTest : public ::testing::Test {
 protected:
  PageBridgeTest() {
    QObject::connect(&bridge_, &PageBridge::runScript, [this](const QString& script) { scripts_.push_back(script); });
  }
  static QUrl Url(const char* text) { return QUrl(QString::fromLatin1(text)); }

  std::shared_ptr<RecordingWriter> lines_ = std::make_shared<RecordingWriter>();
  std::unique_ptr<vesk::shared::VESKLog> log_ = RecordingLogger(lines_, log_);
  std::shared_ptr<StubChooser> chooser_ = std::make_shared<StubChooser>();
  std::shared_ptr<platform::process::testing::FakeRunner> runner_ =
      std::make_shared<platform::process::testing::FakeRunner>();
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  PageBridge bridge_{{chooser_, runner_, [] { return std::string("3000"); }, "tok", [this] { return now_; }}, *log_};
  std::vector<QString> scripts_;
};

TEST_F(PageBridgeTest, MainFrameStaysOnTheFrameworkOrigin) {
  const struct {
    const char* url;
    bool mainFrame;
    bool allowed;
    bool browser;
  } cases[] = {
      {"http://127.0.0.1:3000/6787?isMAC=14&deviceSN=S1", true, true, false},
      {"about:blank", true, true, false},
      {"http://127.0.0.1:3001/6787", true, false, true},
      {"http://localhost:3000/6787", true, false, true},
      {"https://example.com/help", true, false, true},
      {"http://127.0.0.1:3000@evil.example/", true, false, true},
      {"https://127.0.0.1:3000/", true, false, true},
      {"file:///etc/passwd", true, false, false},
      {"data:text/html,<b>x</b>", true, false, false},
      {"javascript:alert(1)", true, false, false},
      {"https://video.example/embed", false, true, false},
  };
  // Each case as its own click in the framework's page, a second after the last.
  bridge_.pageCommitted(Url("http://127.0.0.1:3000/6787"));
  for (const auto& c : cases) {
    now_ += std::chrono::seconds(1);
    bridge_.userGesture();
    const auto before = runner_->Launches().size();
    EXPECT_EQ(bridge_.navigationRequested(Url(c.url), c.mainFrame), c.allowed) << c.url;
    const auto launches = runner_->Launches();
    ASSERT_EQ(launches.size() - before, c.browser ? 1u : 0u) << c.url;
    if (c.browser) {
      EXPECT_EQ(launches.back(), (std::vector<std::string>{"xdg-open", Url(c.url).toString(QUrl::FullyEncoded).toStdString()}));
    }
  }
}

TEST(NewWindowGateTest, OnlyTheFrameworkPageAfterAGestureOnceASecond) {
  using namespace std::chrono_literals;
  using V = NewWindowVerdict;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  const struct {
    const char* url;
    bool framework;
    bool gesture;
    std::chrono::milliseconds at;
    V verdict;
  } cases[] = {
      {"https://example.com/help", true, true, 0ms, V::open},
      {"https://example.com/again", true, true, 999ms, V::tooSoon},
      {"https://example.com/burst", true, true, 999ms, V::tooSoon},
      {"https://example.com/later", true, true, 1000ms, V::open},
      {"https://example.com/script", true, false, 5000ms, V::noUserGesture},
      {"https://example.com/frame", false, true, 5000ms, V::notFrameworkPage},
      {"https://example.com/frame", false, false, 5000ms, V::notFrameworkPage},
      {"", true, true, 5000ms, V::noAddress},
      {"file:///home/user/x.html", true, true, 5000ms, V::notWebAddress},
      {"ftp://example.com/", true, true, 5000ms, V::notWebAddress},
      {"javascript:alert(1)", true, true, 5000ms, V::notWebAddress},
      {"data:text/html,<b>x</b>", true, true, 5000ms, V::notWebAddress},
      {"http://example.com/a b", true, true, 5000ms, V::open},  // the drops above did not count
      {"http://example.com/c", true, true, 5500ms, V::tooSoon},
  };
  NewWindowGate gate;
  for (const auto& c : cases) {
    EXPECT_EQ(gate.decide(QUrl(QString::fromLatin1(c.url)), c.framework, c.gesture, t0 + c.at), c.verdict)
        << c.url << " at " << c.at.count();
  }
}

TEST_F(PageBridgeTest, NewWindowsOfABurstOpenOnceAndAreLoggedOnceASecond) {
  bridge_.pageCommitted(Url("http://127.0.0.1:3000/6787"));
  bridge_.newWindowRequested(Url("http://example.com/a b"), true);
  for (int i = 0; i < 100; ++i) bridge_.newWindowRequested(Url("https://example.com/x"), i % 2 == 0);
  ASSERT_EQ(runner_->Launches().size(), 1u);
  EXPECT_EQ(runner_->Launches()[0], (std::vector<std::string>{"xdg-open", "http://example.com/a%20b"}));
  now_ += std::chrono::milliseconds(1000);
  bridge_.newWindowRequested(Url("file:///home/user/x.html"), true);
  bridge_.newWindowRequested(Url("https://example.com/y"), true);
  ASSERT_EQ(runner_->Launches().size(), 2u);
  EXPECT_EQ(runner_->Launches()[1], (std::vector<std::string>{"xdg-open", "https://example.com/y"}));

  // Another page in the main frame (or a frame of its own): nothing opens.
  now_ += std::chrono::milliseconds(5000);
  bridge_.pageCommitted(Url("data:text/html,<script>window.open('https://example.com/')</script>"));
  bridge_.newWindowRequested(Url("https://example.com/z"), true);
  EXPECT_EQ(runner_->Launches().size(), 2u);

  vesk::shared::VESKLog::flush();
  std::vector<std::string> drops;
  for (const auto& line : lines_->lines()) {
    if (line.find("New window for") != std::string::npos) drops.push_back(line);
  }
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_NE(drops[0].find("New window for https://example.com/x dropped: another window opened less than a second ago"),
            std::string::npos) << drops[0];
  EXPECT_NE(drops[1].find("New window for file:///home/user/x.html dropped: not a web address (99 more dropped since"),
            std::string::npos) << drops[1];
  EXPECT_NE(drops[2].find("dropped: not from the framework's page"), std::string::npos) << drops[2];
}

TEST_F(PageBridgeTest, OnlyTheFrameworkPageWithTheTokenReachesTheChooser) {
  const QString request = QStringLiteral(R"({"Mode":"21"})");
  bridge_.pageCommitted(Url("http://localhost:3000/6787"));
  bridge_.postMessage("tok", request);
  bridge_.pageCommitted(Url("http://127.0.0.1:3000/6787"));
  bridge_.postMessage("other", request);
  bridge_.postMessage("tok", QString(kMaxMessageSize + 1, ' '));
  EXPECT_TRUE(chooser_->opened.empty());
  bridge_.postMessage("tok", request);
  ASSERT_EQ(chooser_->opened, (std::vector<std::string>{"21"}));
  chooser_->answer("/tmp/x/My Pics");
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_EQ(scripts_[0], uwptoHtmlScript(R"({"ID":"14","Parameter_1":"/tmp/x/My%20Pics","Parameter_2":"true"})"));
}

TEST_F(PageBridgeTest, AnswerForAPageThatLeftIsDropped) {
  for (const char* next : {"http://127.0.0.1:3000/6802", "http://127.0.0.1:3000/6787", "https://example.com/"}) {
    bridge_.pageCommitted(Url("http://127.0.0.1:3000/6787"));
    bridge_.postMessage("tok", QStringLiteral(R"({"Mode":"21"})"));
    bridge_.pageCommitted(Url(next));  // another page, the same one reloaded, or away
    chooser_->answer("/tmp/a");
    EXPECT_TRUE(scripts_.empty()) << next;
  }
}

TEST(UwptoHtmlScriptTest, PageReceivesExactlyTheText) {
  QJSEngine engine;
  engine.evaluate(QStringLiteral("var received = []; var window = {UwptoHtml: function (t) { received.push(t); }};"));
  const std::string texts[] = {
      R"({"ID":"9","Parameter_1":"/a'b\"c\\d"})",
      "line\nbreak\u2028and\u2029separators",
      "</script><script>alert(1)</script>",
      "",
  };
  for (const auto& text : texts) {
    const QJSValue result = engine.evaluate(uwptoHtmlScript(text));
    EXPECT_TRUE(result.isNull()) << result.toString().toStdString();
    EXPECT_EQ(engine.evaluate(QStringLiteral("received.pop()")).toString().toStdString(), text);
  }
  engine.evaluate(QStringLiteral("window.UwptoHtml = function () { throw new Error('page broke'); };"));
  EXPECT_TRUE(engine.evaluate(uwptoHtmlScript("x")).toString().contains(QStringLiteral("page broke")));
}

// A page that posts file requests in a loop while the chooser is open: the drops are logged at
// most once a second, each line with the count held back since the one before.
TEST_F(PageBridgeTest, RequestsDroppedWhileTheChooserIsOpenAreLoggedOnceASecond) {
  bridge_.pageCommitted(Url("http://127.0.0.1:3000/6787"));
  const QString request = QStringLiteral(R"({"Mode":"21"})");
  bridge_.postMessage("tok", request);
  ASSERT_EQ(chooser_->opened.size(), 1u);
  vesk::shared::VESKLog::flush();
  const auto before = lines_->lines().size();
  const auto started = std::chrono::steady_clock::now();
  constexpr int kPosts = 20000;
  for (int i = 0; i < kPosts; ++i) bridge_.postMessage("tok", request);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  vesk::shared::VESKLog::flush();
  EXPECT_EQ(chooser_->opened.size(), 1u);
  const auto all = lines_->lines();
  const std::vector<std::string> drops(all.begin() + static_cast<long>(before), all.end());
  ASSERT_FALSE(drops.empty());
  EXPECT_LE(drops.size(), static_cast<std::size_t>(seconds + 1)) << seconds << " s";
  for (const auto& line : drops) EXPECT_NE(line.find(" File chooser already open; request dropped"), std::string::npos) << line;
  if (drops.size() > 1) {
    EXPECT_NE(drops[1].find(" more dropped since the last line)\n"), std::string::npos) << drops[1];
  }
}

// Main-frame navigations that would leave for the browser pass the new-window gate, with the
// host's last click or key as the gesture: one trip per gesture, one a second for windows and
// navigations together, drops logged once a second.
TEST_F(PageBridgeTest, NavigationsLeaveOncePerGestureAtMostOnceASecond) {
  using namespace std::chrono_literals;
  enum Step { gesture, navigate, window, windowByScript, commit };
  const struct {
    std::chrono::milliseconds after;  // since the step before
    Step step;
    const char* url;
    bool opens;
  } steps[] = {
      {0ms, commit, "http://127.0.0.1:3000/6787", false},
      {0ms, navigate, "https://example.com/no-click", false},
      {0ms, gesture, "", false},
      {10ms, navigate, "https://example.com/first", true},
      {10ms, navigate, "https://example.com/second", false},   // the click was used
      {2000ms, navigate, "https://example.com/third", false},  // no new click
      {0ms, gesture, "", false},
      {4999ms, navigate, "https://example.com/late", true},  // still within the gesture's life
      {1000ms, gesture, "", false},
      {5000ms, navigate, "https://example.com/too-late", false},
      {0ms, gesture, "", false},
      {0ms, navigate, "file:///etc/passwd", false},
      {0ms, navigate, "https://example.com/after-a-drop", true},  // a drop uses no click
      {100ms, gesture, "", false},
      {0ms, navigate, "https://example.com/too-soon", false},
      {900ms, navigate, "https://example.com/a-second-on", true},  // the click outlived the wait
      {100ms, window, "https://example.com/window-too-soon", false},
      {900ms, window, "https://example.com/window", true},
      {0ms, gesture, "", false},
      {500ms, navigate, "https://example.com/after-a-window", false},  // windows count too
      {0ms, windowByScript, "https://example.com/script", false},
      {1000ms, commit, "about:blank", false},
      {0ms, gesture, "", false},
      {0ms, navigate, "https://example.com/from-blank", false},  // not the framework's page
  };
  std::vector<std::string> opened;
  for (const auto& s : steps) {
    now_ += s.after;
    const auto before = runner_->Launches().size();
    switch (s.step) {
      case gesture:
        bridge_.userGesture();
        break;
      case navigate:
        EXPECT_FALSE(bridge_.navigationRequested(Url(s.url), true)) << s.url;
        break;
      case window:
      case windowByScript:
        bridge_.newWindowRequested(Url(s.url), s.step == window);
        break;
      case commit:
        bridge_.pageCommitted(Url(s.url));
        break;
    }
    EXPECT_EQ(runner_->Launches().size() - before, s.opens ? 1u : 0u) << s.url;
  }
  // Every step kept the page: it is still served.
  bridge_.pageCommitted(Url("http://127.0.0.1:3000/6787"));
  bridge_.postMessage(QStringLiteral("tok"), QStringLiteral(R"({"Mode":"12"})"));
  EXPECT_EQ(chooser_->opened.size(), 1u);
}

TEST_F(PageBridgeTest, ANavigationLoopIsLoggedOnceASecond) {
  bridge_.pageCommitted(Url("http://127.0.0.1:3000/6787"));
  // 100 tries 30 ms apart, the last at 2.97 s: lines at 0, 1.02 and 2.04 s.
  for (int i = 0; i < 100; ++i, now_ += std::chrono::milliseconds(30)) {
    bridge_.navigationRequested(Url("https://example.com/loop"), true);
  }
  EXPECT_TRUE(runner_->Launches().empty());
  vesk::shared::VESKLog::flush();
  std::vector<std::string> drops;
  for (const auto& line : lines_->lines()) {
    if (line.find("dropped") != std::string::npos) drops.push_back(line);
  }
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_NE(drops[0].find("Navigation to https://example.com/loop dropped: not after a user action"), std::string::npos)
      << drops[0];
  EXPECT_EQ(drops[0].find("more dropped"), std::string::npos) << drops[0];
  EXPECT_NE(drops[1].find("(33 more dropped since the last line)"), std::string::npos) << drops[1];
  EXPECT_NE(drops[2].find("(33 more dropped since the last line)"), std::string::npos) << drops[2];
}


}  // namespace
}  // namespace fdui
