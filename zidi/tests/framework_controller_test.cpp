// The hub client against an in-process WebSocket server standing in for the hub: the
// announcement, reconnection after the hub closes, 1001 at the end, the port rule, the launch of
// the framework, and the handling of each kind of frame.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "zidi/FrameworkController.h"
#include "zidi/Model/DevicePowerManager.h"
#include "SharedLibrary/tests/recording_log.h"
#include "platform/desktop/testing/qt_wait.h"
#include "platform/process/testing/fake_runner.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_home.h"

namespace zidi {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing::SpinFor;
using platform::desktop::testing::SpinUntil;
using platform::process::testing::FakeRunner;
using vesk::shared::test::RecordingLogger;
using vesk::shared::test::RecordingWriter;

constexpr char kPortKey[] = R"(hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport)";

void WritePort(const std::string& portJson) {
  qyx::testing::WriteFile(qyx::testing::ProcessHome().ConfigPath(),
                          std::string("{\"") + kPortKey + "\": " + portJson + "}");
}

// The hub: accepts connections and keeps what each sent.
class Hub {
 public:
  Hub() : server_("hub", QWebSocketServer::NonSecureMode) {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
      while (auto* socket = server_.nextPendingConnection()) {
        auto& client = clients.emplace_back();
        client.socket = socket;
        client.url = socket->requestUrl();
        client.origin = socket->origin();
        const auto index = clients.size() - 1;
        QObject::connect(socket, &QWebSocket::textMessageReceived,
                         [this, index](const QString& text) { clients[index].received.push_back(text); });
        QObject::connect(socket, &QWebSocket::disconnected, [this, index] {
          clients[index].closed = true;
          clients[index].closeCode = clients[index].socket->closeCode();
        });
      }
    });
  }
  ~Hub() {
    for (auto& client : clients) delete client.socket;
  }
  int port() const { return server_.serverPort(); }

  struct Client {
    QWebSocket* socket = nullptr;
    QUrl url;
    QString origin;
    std::vector<QString> received;
    bool closed = false;
    int closeCode = 0;
  };
  std::deque<Client> clients;

 private:
  QWebSocketServer server_;
};

// The announcement written out from its layout: nine lines joined by line feeds (none after the
// last), each indented by its number of tabs.
QString AnnouncementFromLayout() {
  const struct {
    int tabs;
    const char* text;
  } lines[] = {
      {0, "{"},
      {1, R"("command": "broadcastEvent",)"},
      {1, R"("target": {)"},
      {2, R"("role": ["alertPage", "deviceService"])"},
      {1, "},"},
      {1, R"("msg": {)"},
      {2, R"("cmd": "20102")"},
      {1, "}"},
      {0, "}"},
  };
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += std::string(static_cast<std::size_t>(line.tabs), '\t') + line.text;
  }
  return QString::fromStdString(text);
}

// A loopback port where nothing listens.
int ClosedPort() {
  QTcpServer server;
  EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  const int port = server.serverPort();
  server.close();
  return port;
}

class FrameworkControllerTest : public ::testing::Test {
 protected:
  FrameworkControllerTest() { logger_ = RecordingLogger(lines_, logger_); }
  ~FrameworkControllerTest() override { std::filesystem::remove(qyx::testing::ProcessHome().ConfigPath()); }

  FrameworkController::Options Options(DevicePowerManager* manager = nullptr) {
    FrameworkController::Options options;
    options.deivcePowerManager = manager;
    options.frameworkExecutable = "/opt/vesk/vesk_framework";
    options.runner = runner_;
    options.retryDelay = 100ms;
    options.logger = logger_.get();
    return options;
  }
  int CountLines(const std::string& text) {
    vesk::shared::VESKLog::flush();
    int n = 0;
    for (const auto& line : lines_->lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<RecordingWriter> lines_ = std::make_shared<RecordingWriter>();
  std::unique_ptr<vesk::shared::VESKLog> logger_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
};

TEST_F(FrameworkControllerTest, AnnouncesItselfOnEveryConnectionAndLeavesWith1001) {
  Hub hub;
  WritePort("\"" + std::to_string(hub.port()) + "\"");
  auto controller = std::make_unique<FrameworkController>(Options());
  // Starts in a row share one pending connection.
  controller->startFramework();
  controller->startFramework();
  controller->startFramework();
  ASSERT_TRUE(SpinUntil([&] { return !hub.clients.empty() && !hub.clients[0].received.empty(); }));
  SpinFor(250ms);
  ASSERT_EQ(hub.clients.size(), 1u);
  const QString announcement = AnnouncementFromLayout();
  EXPECT_EQ(announcement.size(), 121);
  EXPECT_EQ(QString::fromUtf8(kTrayConnectedMessage), announcement);
  EXPECT_EQ(hub.clients[0].received, std::vector<QString>{announcement});
  EXPECT_EQ(hub.clients[0].url.query(), "role=trayIcon");
  EXPECT_EQ(hub.clients[0].url.path(), "/");
  EXPECT_TRUE(hub.clients[0].origin.isEmpty());
  // The hub answers: the framework runs, nothing is launched.
  EXPECT_TRUE(runner_->Launches().empty());
  EXPECT_EQ(CountLines(" Webscoket connected\n"), 1);
  EXPECT_EQ(CountLines(" Send cmd 20102 success.\n"), 1);

  // The hub closes: a new connection follows after the retry delay, announced again.
  hub.clients[0].socket->close();
  ASSERT_TRUE(SpinUntil([&] { return hub.clients.size() == 2 && !hub.clients[1].received.empty(); }));
  EXPECT_EQ(hub.clients[1].received, std::vector<QString>{announcement});
  EXPECT_EQ(CountLines(" Websocket receive failure: "), 1);
  SpinFor(300ms);
  EXPECT_EQ(hub.clients.size(), 2u);

  controller.reset();
  ASSERT_TRUE(SpinUntil([&] { return hub.clients[1].closed; }));
  EXPECT_EQ(hub.clients[1].closeCode, 1001);
}

// The pause before each new attempt, on a fake clock (the attempts are made by the test, as the
// timer would): 3 s, doubled after each failure up to 60 s; a connection that lasted a minute
// brings it back to 3 s, a shorter one does not. Each streak of failures is logged once.
TEST_F(FrameworkControllerTest, TheReconnectPauseDoublesToAMinuteAndFallsBackAfterAMinutesLife) {
  qyx::testing::FakeClock clock;
  auto options = Options();
  options.retryDelay = 3000ms;
  options.clock = &clock;
  WritePort("\"" + std::to_string(ClosedPort()) + "\"");
  FrameworkController controller(options);
  controller.startFramework();
  EXPECT_EQ(controller.pendingRetry(), 3000ms);
  std::vector<std::chrono::milliseconds> pauses;
  for (int attempt = 0; attempt < 7; ++attempt) {
    controller.connectWebSocket();
    EXPECT_FALSE(controller.pendingRetry());
    ASSERT_TRUE(SpinUntil([&] { return controller.pendingRetry().has_value(); }));
    pauses.push_back(*controller.pendingRetry());
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{6000ms, 12000ms, 24000ms, 48000ms, 60000ms, 60000ms,
                                                            60000ms}));
  // A launch before each attempt (nothing answers, the fake's processes run nowhere).
  EXPECT_EQ(runner_->Launches().size(), 8u);
  EXPECT_EQ(CountLines(" Websocket receive failure: "), 1);

  // The framework appears: found at the next attempt.
  Hub hub;
  WritePort("\"" + std::to_string(hub.port()) + "\"");
  controller.connectWebSocket();
  ASSERT_TRUE(SpinUntil([&] { return !hub.clients.empty() && !hub.clients[0].received.empty(); }));
  // A short life: the pause goes on doubling (at most a minute).
  hub.clients[0].socket->close();
  ASSERT_TRUE(SpinUntil([&] { return controller.pendingRetry().has_value(); }));
  EXPECT_EQ(controller.pendingRetry(), 60000ms);
  EXPECT_EQ(CountLines(" Websocket receive failure: "), 2);  // a new streak

  // A minute's life: 3 s again.
  controller.connectWebSocket();
  ASSERT_TRUE(SpinUntil([&] { return hub.clients.size() == 2 && !hub.clients[1].received.empty(); }));
  clock.Advance(60s);
  hub.clients[1].socket->close();
  ASSERT_TRUE(SpinUntil([&] { return controller.pendingRetry().has_value(); }));
  EXPECT_EQ(controller.pendingRetry(), 3000ms);
}

// A framework program that is not there: launched less and less often, its error logged once per
// streak rather than at every attempt.
TEST_F(FrameworkControllerTest, AMissingFrameworkIsLoggedOncePerStreak) {
  qyx::testing::FakeClock clock;
  auto options = Options();
  options.runner = platform::process::SystemRunner();
  options.frameworkExecutable = "/nonexistent/vesk/vesk_framework";
  options.retryDelay = 3000ms;
  options.clock = &clock;
  WritePort("\"" + std::to_string(ClosedPort()) + "\"");
  FrameworkController controller(options);
  controller.startFramework();
  for (int attempt = 0; attempt < 4; ++attempt) {
    controller.connectWebSocket();
    ASSERT_TRUE(SpinUntil([&] { return controller.pendingRetry().has_value(); }));
  }
  EXPECT_EQ(CountLines("/nonexistent/vesk/vesk_framework"), 1);
  EXPECT_EQ(CountLines(" Websocket receive failure: "), 1);
  EXPECT_EQ(controller.pendingRetry(), 48000ms);
}

TEST_F(FrameworkControllerTest, APortThatIsNotTextOfAPortIsLoggedOnceAndLookedForAgain) {
  for (const std::string bad : {"", "1042", "\"0\"", "\"65536\"", "\"port\"", "null"}) {
    SCOPED_TRACE(bad);
    lines_ = std::make_shared<RecordingWriter>();
    logger_.reset();
    logger_ = RecordingLogger(lines_, logger_);
    if (bad.empty()) {
      std::filesystem::remove(qyx::testing::ProcessHome().ConfigPath());
    } else {
      WritePort(bad);
    }
    Hub hub;
    FrameworkController controller(Options());
    controller.connectWebSocket();
    SpinFor(350ms);  // three retries
    EXPECT_EQ(CountLines(" Can't connect websocket url\n"), 1);
    EXPECT_TRUE(hub.clients.empty());
    // Once the port is there, the next retry connects.
    WritePort("\"" + std::to_string(hub.port()) + "\"");
    ASSERT_TRUE(SpinUntil([&] { return controller.isConnected(); }));
  }
}

TEST_F(FrameworkControllerTest, AHubThatNeverFinishesTheHandshakeIsAFailure) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  int accepted = 0;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (silent.nextPendingConnection()) ++accepted;
  });
  WritePort("\"" + std::to_string(silent.serverPort()) + "\"");
  auto options = Options();
  options.handshakeLimit = 200ms;
  FrameworkController controller(options);
  controller.connectWebSocket();
  // Given up after the limit, and tried again after the retry delay. The connections: the first
  // attempt, the check whether the framework runs, the second attempt.
  ASSERT_TRUE(SpinUntil([&] { return accepted == 3; }));
  EXPECT_EQ(CountLines(" Websocket receive failure: the hub did not answer in time\n"), 1);
  EXPECT_FALSE(controller.isConnected());
}

TEST_F(FrameworkControllerTest, StartsTheFrameworkWithoutArgumentsWhenNothingAnswers) {
  FrameworkController controller(Options());
  controller.startFramework();
  controller.startFramework();
  // The fake's pids run nowhere: each start finds no framework and launches it.
  EXPECT_EQ(runner_->Launches(), (std::vector<std::vector<std::string>>{{"/opt/vesk/vesk_framework"},
                                                                         {"/opt/vesk/vesk_framework"}}));
  auto options = Options();
  options.frameworkExecutable.clear();
  FrameworkController beside(options);
  beside.startFramework();
  EXPECT_EQ(runner_->Launches().back(),
            std::vector<std::string>{(QCoreApplication::applicationDirPath() + "/vesk_framework").toStdString()});
}

TEST_F(FrameworkControllerTest, HandlesEachKindOfFrame) {
  DevicePowerManager manager({[](std::stop_token) {
                                vesk::shared::Device keyboard;
                                keyboard.productID = 6787;
                                keyboard.name = "K2";
                                return std::vector<vesk::shared::Device>{keyboard};
                              },
                              nullptr, {}, logger_.get()});
  manager.reloadDevices();
  ASSERT_TRUE(SpinUntil([&] { return manager.devices().size() == 1; }));
  qyx::testing::FakeClock clock;
  auto options = Options(&manager);
  options.clock = &clock;
  FrameworkController controller(options);
  int windowToggles = 0;
  QObject::connect(&controller, &FrameworkController::showMenuWindowRequested, [&] { ++windowToggles; });
  struct Case {
    std::string frame;
    const char* logged;  // a line that must be logged, or null
    int toggles;
    int power;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"10200","modelNumber":"6787","powerStatus":57})", " Update deivce power data where pid is 6787", 0, 57},
      {R"({"cmd":"10202"})", nullptr, 1, 57},
      {R"({"cmd":"10202","modelNumber":"6787","powerStatus":1})", nullptr, 1, 57},
      {R"({"cmd":10202})", " Websocket message format error.", 0, 57},
      {R"({"command":"10202"})", " Websocket message format error.", 0, 57},
      {R"(["10202"])", " Websocket message format error.", 0, 57},
      {R"(10202)", " Websocket message format error.", 0, 57},
      {R"({"cmd":"10202")", " Websocket message format error.", 0, 57},
      {"{\"cmd\":\"10202\",\"x\":\"" + std::string(100000, 'x') + "\"}", " Websocket message format error.", 0, 57},
      {std::string(50, '[') + std::string(50, ']'), " Websocket message format error.", 0, 57},
      {R"({"cmd":"10200","powerStatus":5})", " \"modelNumber\" is missing", 0, 57},
      {R"({"cmd":"10200","modelNumber":"6787","powerStatus":"5"})", " \"powerStatus\" is not a number", 0, 57},
      {R"({"cmd":"10200","modelNumber":"06787","powerStatus":5})", " Device not found at updatePowerData, pid 06787", 0, 57},
      {R"({"cmd":"10201"})", " Websocket message key cmd doesn't match OpenDevicePowerCmd and PowerUpdateCmd", 0, 57},
      {R"({"cmd":"10200","modelNumber":"6787","powerStatus":20,"isLowBattery":true})", nullptr, 0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 60));
    const int before = c.logged ? CountLines(c.logged) : 0;
    windowToggles = 0;
    clock.Advance(1s);  // a line of a kind already written this second would be held back
    controller.handleFrameworkMessage(QString::fromStdString(c.frame));
    if (c.logged) {
      EXPECT_EQ(CountLines(c.logged), before + 1);
    }
    EXPECT_EQ(windowToggles, c.toggles);
    EXPECT_EQ(manager.devices()[0]->state().power, c.power);
  }
}

// Frames the hub floods us with: each kind of line they cause is written at most once a second,
// a frame as its first 256 bytes and its size, so the log stays small whatever the hub sends.
// The real controller, battery records and logger, writing the application log's file.
TEST_F(FrameworkControllerTest, AFloodOfFramesKeepsTheLogSmall) {
  qyx::testing::TempDir dir;
  const std::string path = dir.path() + "/com.vesk.fdgearmac.log";
  std::shared_ptr<vesk::shared::Writer> file = vesk::shared::FileHandlerOutputStream::open(path);
  ASSERT_TRUE(file);
  vesk::shared::VESKLog::Environment env;
  env.standardOutput = [file] { return file; };
  env.fileLoggingConfigured = [] { return false; };
  env.center = [] { return static_cast<platform::notify::Center*>(nullptr); };
  std::unique_ptr<vesk::shared::VESKLog> logger;
  env.markerLogger = [&logger] { return logger.get(); };
  logger = std::make_unique<vesk::shared::VESKLog>(std::nullopt, env);

  DevicePowerManager manager({[](std::stop_token) {
                                vesk::shared::Device keyboard;
                                keyboard.productID = 6787;
                                return std::vector<vesk::shared::Device>{keyboard};
                              },
                              nullptr, {}, logger.get()});
  manager.reloadDevices();
  ASSERT_TRUE(SpinUntil([&] { return manager.devices().size() == 1; }));
  Hub hub;
  WritePort("\"" + std::to_string(hub.port()) + "\"");
  // The controller's seconds are the test's: each burst comes in a second of its own.
  qyx::testing::FakeClock clock;
  auto options = Options(&manager);
  options.logger = logger.get();
  options.clock = &clock;
  FrameworkController controller(options);
  controller.startFramework();
  ASSERT_TRUE(SpinUntil([&] { return !hub.clients.empty() && !hub.clients[0].received.empty(); }));
  QWebSocket* socket = hub.clients[0].socket;
  // Each burst ends with a power update of its own value, so the test knows it has arrived.
  int marker = 0;
  const auto waitForBurst = [&] {
    ++marker;
    socket->sendTextMessage(QStringLiteral(R"({"cmd":"10200","modelNumber":"6787","powerStatus":%1})").arg(marker));
    return SpinUntil([&] { return manager.devices()[0]->state().power == marker; }, 120s);
  };
  vesk::shared::VESKLog::flush();
  const auto before = std::filesystem::file_size(path);
  const auto started = std::chrono::steady_clock::now();

  constexpr int kPowerFrames = 20000;
  for (int i = 0; i < kPowerFrames; ++i) {
    socket->sendTextMessage(QStringLiteral(R"({"cmd":"10200","modelNumber":"6787","powerStatus":%1})").arg(50 + i % 50));
    if (i % 1000 == 999) SpinFor(1ms);  // lets the controller read along
  }
  ASSERT_TRUE(waitForBurst());
  clock.Advance(1s);
  constexpr int kBinaryFrames = 10000;
  for (int i = 0; i < kBinaryFrames; ++i) {
    socket->sendBinaryMessage(QByteArray(16, 'b'));
    if (i % 1000 == 999) SpinFor(1ms);
  }
  ASSERT_TRUE(waitForBurst());
  clock.Advance(1s);
  constexpr int kJunkFrames = 200;
  const QString junk = QStringLiteral("{\"cmd\":\"") + QString(60 * 1024, QLatin1Char('j')) + QStringLiteral("\"}");
  for (int i = 0; i < kJunkFrames; ++i) socket->sendTextMessage(junk);
  ASSERT_TRUE(waitForBurst());
  vesk::shared::VESKLog::flush();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();

  const std::string text = qyx::testing::ReadFile(path).substr(before);
  const auto lines = static_cast<long>(std::count(text.begin(), text.end(), '\n'));
  // The controller's lines: a text frame in each of the three seconds, a binary frame and an
  // unknown cmd once. The battery record's line (on the wall clock): once in each second the
  // flood took, and once more at its start.
  const long bound = 5 + (seconds + 1);
  std::printf("flood of %d frames: %ld lines, %zu bytes in %ld s\n", kPowerFrames + kBinaryFrames + kJunkFrames, lines,
              text.size(), static_cast<long>(seconds));
  EXPECT_LE(lines, bound) << seconds << " s:\n" << text.substr(0, 2000);
  EXPECT_LE(text.size(), static_cast<std::size_t>(bound) * 400) << seconds << " s";
  // The held-back count goes with the next line of the kind (the second burst's marker counts the
  // first burst after its first frame); a junk frame shows its first bytes and its size.
  EXPECT_NE(text.find(" (20000 more since the last line)\n"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("Receive websocket message: {\"cmd\":\"jjjj"), std::string::npos);
  EXPECT_NE(text.find("...(" + std::to_string(junk.toUtf8().size()) + " bytes in all)"), std::string::npos);
  EXPECT_EQ(text.find(std::string(300, 'j')), std::string::npos);
  EXPECT_NE(text.find(" Receive websocket but not URLSessionWebSocketTask.Message.string"), std::string::npos);
  EXPECT_NE(text.find(" Update deivce power data where pid is 6787"), std::string::npos);
  logger.reset();
}

}  // namespace
}  // namespace zidi
