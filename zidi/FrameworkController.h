#pragma once
// The client of the web framework's hub. Starts the framework (<own folder>/vesk_framework) when
// it does not run, keeps one WebSocket connection to ws://127.0.0.1:<framework port>?role=trayIcon,
// announces itself on every opened connection, and hands the hub's messages on: "10200" power
// updates to the DevicePowerManager, "10202" as showMenuWindowRequested. Lives on the Qt main
// thread; every socket event arrives there.
//
// A failure (the hub closes, the framework ends, the connection cannot be made or its handshake
// does not finish in time) closes the connection with 1001 (going away), starts the framework
// again when it does not run, and connects again after a pause: 3 s, doubled after each failure
// up to 60 s, and 3 s again once a connection has lasted a minute. So a framework that is missing,
// or dies at start, is launched less and less often, yet one that appears is still found. The
// failures of one streak (until a connection opens) are logged once: the first receive failure
// and the first launch error. A framework port that is missing, not text or not 1..65535 is
// logged once and looked for again after each pause (the device service writes it on a first run
// while we start).
//
// The hub's frames are outside input: each line they cause (a frame received, a binary frame, a
// frame that is no command) is written at most once a second for each kind, with the count held
// back since, and a frame shows as its first 256 bytes and its size.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SharedLibrary/Logger/RepeatedLines.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "zidi/FrameworkPidFile.h"
#include "qyx/clock.h"

class QWebSocket;

namespace platform::process {
class ProcessRunner;
}
namespace vesk::shared {
class VESKLog;
}

namespace zidi {

class DevicePowerManager;

// The announcement sent on every opened connection (121 characters, tabs and line feeds as they
// stand).
inline constexpr char kTrayConnectedMessage[] =
    "{\n\t\"command\": \"broadcastEvent\",\n\t\"target\": {\n\t\t\"role\": [\"alertPage\", \"deviceService\"]\n\t},"
    "\n\t\"msg\": {\n\t\t\"cmd\": \"20102\"\n\t}\n}";
inline constexpr char kOpenDevicePowerCmd[] = "10202";
inline constexpr char kPowerUpdateCmd[] = "10200";
inline constexpr char kFrameworkExecutableName[] = "vesk_framework";

class FrameworkController final : public QObject {
  Q_OBJECT

 public:
  struct Options {
    DevicePowerManager* deivcePowerManager = nullptr;  // receives power updates; none when null
    QString frameworkExecutable{};  // <folder of this program>/vesk_framework when empty
    std::shared_ptr<platform::process::ProcessRunner> runner{};  // the system's runner when null
    std::chrono::milliseconds retryDelay{3000};         // the first pause
    std::chrono::milliseconds longestRetryDelay{60000};  // the pause doubles up to this
    std::chrono::milliseconds healthyLife{60000};        // a connection this long resets the pause
    qyx::utils::Clock* clock = nullptr;                  // the system's monotonic clock when null
    std::chrono::milliseconds handshakeLimit{10000};  // an open that takes longer is a failure
    vesk::shared::VESKLog* logger = nullptr;           // VESKLog::shared() when null
  };

  explicit FrameworkController(QObject* parent = nullptr);
  explicit FrameworkController(Options options, QObject* parent = nullptr);
  // Closes the connection with 1001 (going away). The framework runs on.
  ~FrameworkController() override;

  // Starts the framework when it does not run, then connects after the retry delay (one pending
  // connection at a time).
  void startFramework();
  // The framework port accepts a loopback connection, or the framework we started still runs.
  bool isFrameworkRunning() const;
  // Opens the connection unless one exists.
  void connectWebSocket();
  // Closes the connection with 1001 and stops retrying (at quit).
  void stop();
  // One text frame of the hub.
  void handleFrameworkMessage(const QString& text);

  // The framework process this controller started last, while it runs.
  std::optional<FrameworkProcess> startedFramework() const { return child_; }
  bool isConnected() const;
  // The pause until the next connection attempt, while one is scheduled.
  std::optional<std::chrono::milliseconds> pendingRetry() const;

  // The pause after `previous` (zero: none yet) when the connection that just ended lasted `life`
  // (zero: none opened).
  static std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds previous,
                                                  std::chrono::steady_clock::duration life, const Options& options);

 signals:
  // The hub asked to open (or close) the battery window.
  void showMenuWindowRequested();

 private:
  void sendTrayConnected();
  void handleFailure(QWebSocket* socket, const QString& reason);
  // Schedules the next attempt after the pause `NextRetryDelay` gives (one pending at a time).
  void scheduleConnect();
  vesk::shared::VESKLog& logger() const;

  Options options_;
  QPointer<QWebSocket> websocketTask_;
  QTimer retryTimer_;
  QTimer handshakeTimer_;
  std::optional<FrameworkProcess> child_;
  bool portErrorLogged_ = false;
  bool stopped_ = false;
  std::chrono::milliseconds retryPause_{0};  // the last pause taken; zero before the first
  // When the open connection opened; how long the last one lasted once it ended.
  std::optional<std::chrono::steady_clock::time_point> connectedAt_;
  std::chrono::steady_clock::duration lastLife_{0};
  // In a streak of failures (no connection opened since the first): later ones are not logged.
  bool failureLogged_ = false;
  bool launchErrorLogged_ = false;

  // A line a frame of the hub caused: at most one of its kind a second (`kind` empty: the line
  // is its own kind), with the count of those held back.
  void logFromHub(vesk::shared::LogLevel level, const std::string& line, std::string_view kind = {},
                  const char* file = __builtin_FILE(), unsigned sourceLine = __builtin_LINE());
  vesk::shared::RepeatedLines hubLines_;
};

}  // namespace zidi
