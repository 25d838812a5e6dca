/*
 * Keeps a session with a local hub process alive and turns its text frames into power updates or a
 * window request. Control runs in a loop: startFramework launches the process if needed,
 * scheduleConnect arms the retry timer, connectWebSocket opens a socket, and handleFailure drops
 * it and goes back to startFramework. websocketTask_ is the current socket, and the socket
 * callbacks are checked against it, so late signals of a dropped one are ignored. stop sets
 * stopped_, which ends the loop for good.
 */
#include "zidi/FrameworkController.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <cerrno>

#include "zidi/FrameworkMessage.h"
#include "zidi/Model/DevicePowerManager.h"
#include "zidi/Model/DevicePowerRawData.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/VESKConfig.h"
#include "platform/process/runner.h"
#include "qyx/logger.h"

namespace zidi {
namespace {

constexpr int kLoopbackConnectLimitMs = 500;

// Whether something accepts a TCP connection on 127.0.0.1:port.
bool LoopbackAccepts(std::uint16_t port) {
  // Non-blocking, so that the poll below bounds the wait: the calling thread is held for about
  // half a second at worst.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // A pending connect becomes writable on failure as well as on success, so SO_ERROR has to tell
  // the two apart. A timeout or an interrupted poll leaves the answer false.
  if (!accepted && errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, kLoopbackConnectLimitMs) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return accepted;
}

// Closes with 1001. The close frame is handed to the kernel at once (at quit the event loop may
// not turn again); the socket itself goes with the next turn, or with its owner.
void CloseGoingAway(QWebSocket* socket, QObject* owner) {
  // Disconnecting first keeps the signals that close() causes from coming back into the owner as a
  // new failure.
  socket->disconnect(owner);
  socket->close(QWebSocketProtocol::CloseCodeGoingAway);
  socket->flush();
  socket->deleteLater();
}

}  // namespace

FrameworkController::FrameworkController(QObject* parent) : FrameworkController(Options{}, parent) {}

FrameworkController::FrameworkController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (options_.frameworkExecutable.isEmpty()) {
    options_.frameworkExecutable =
        QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kFrameworkExecutableName);
  }
  if (!options_.runner) options_.runner = platform::process::SystemRunner();
  if (!options_.clock) options_.clock = &qyx::utils::SystemClock();
  retryTimer_.setSingleShot(true);
  connect(&retryTimer_, &QTimer::timeout, this, &FrameworkController::connectWebSocket);
  handshakeTimer_.setSingleShot(true);
  handshakeTimer_.setInterval(options_.handshakeLimit);
  // Runs from just before open() until the connected signal; a hub that accepts the TCP connection
  // but never completes the upgrade ends here and is retried like other failures.
  connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
    if (websocketTask_) handleFailure(websocketTask_, QStringLiteral("the hub did not answer in time"));
  });
}

FrameworkController::~FrameworkController() { stop(); }

vesk::shared::VESKLog& FrameworkController::logger() const {
  return options_.logger ? *options_.logger : vesk::shared::VESKLog::shared();
}

bool FrameworkController::isConnected() const {
  return websocketTask_ && websocketTask_->state() == QAbstractSocket::ConnectedState;
}

std::optional<std::chrono::milliseconds> FrameworkController::pendingRetry() const {
  if (!retryTimer_.isActive()) return std::nullopt;
  // This is the full pause the timer was started with, not the part still left of it.
  return std::chrono::milliseconds(retryTimer_.interval());
}

std::chrono::milliseconds FrameworkController::NextRetryDelay(std::chrono::milliseconds previous,
                                                               std::chrono::steady_clock::duration life,
                                                               const Options& options) {
  // With the default options, attempts that never open wait 3, 6, 12, 24, 48 and then 60 s, since
  // 96 is cut to the limit. The inner max keeps a limit set below retryDelay from making a later
  // pause shorter than the first.
  if (previous.count() <= 0 || life >= options.healthyLife) return options.retryDelay;
  return std::min(previous * 2, std::max(options.longestRetryDelay, options.retryDelay));
}

bool FrameworkController::isFrameworkRunning() const {
  // The port finds a framework that another process started; the child check covers one of ours
  // that runs but does not listen yet, which would otherwise be launched a second time.
  if (const auto port = vesk::shared::FrameworkPort(); port && LoopbackAccepts(*port)) return true;
  return child_ && IsRunning(*child_);
}

void FrameworkController::startFramework() {
  if (stopped_) return;
  if (!isFrameworkRunning()) {
    // No arguments; standard streams on /dev/null, no other descriptor of ours, a session of its
    // own: the framework outlives us.
    auto launched = options_.runner->LaunchTracked({options_.frameworkExecutable.toStdString()});
    if (!launched.ok()) {
      if (!launchErrorLogged_) logger().error(launched.error());
      launchErrorLogged_ = true;
    } else {
      launchErrorLogged_ = false;
      auto recorded = WriteFrameworkPidFile(*launched);
      if (recorded.ok()) {
        child_ = *recorded;
      } else {
        // Still ours while it runs; only the uninstall's record is missing.
        child_ = ProcessStartTime(*launched) ? std::optional(FrameworkProcess{*launched, *ProcessStartTime(*launched)})
                                             : std::nullopt;
        logger().error("Can't record the web framework process: " + recorded.error());
      }
    }
  }
  // Reached even after a failed launch, so the retry loop goes on and the launch is tried again
  // after the next failed connection.
  scheduleConnect();
}

void FrameworkController::scheduleConnect() {
  // Returning while the timer runs also protects the pause: repeated startFramework calls neither
  // double it nor push the pending attempt back.
  if (stopped_ || retryTimer_.isActive()) return;
  retryPause_ = NextRetryDelay(retryPause_, lastLife_, options_);
  // The life counts for one pause only. Left in place, one long connection would reset the pause
  // after each later failure and the doubling would never start.
  lastLife_ = {};
  retryTimer_.start(retryPause_);
}

void FrameworkController::connectWebSocket() {
  retryTimer_.stop();  // this is the attempt it waited for
  if (stopped_ || websocketTask_) return;
  const auto port = vesk::shared::FrameworkPort();
  if (!port) {
    if (!portErrorLogged_) logger().error("Can't connect websocket url");
    portErrorLogged_ = true;
    scheduleConnect();
    return;
  }
  portErrorLogged_ = false;
  // ws://127.0.0.1:<port>?role=trayIcon, asked for as "GET /?role=trayIcon": with no path Qt would
  // send "GET ?role=trayIcon", which is no valid request target.
  const QUrl url(QStringLiteral("ws://127.0.0.1:%1/?role=trayIcon").arg(*port));
  // No Origin header: the hub refuses a foreign one.
  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  // The same limit as in ParseFrameworkMessage, applied by the socket, so an oversized frame fails
  // the connection instead of being collected in memory first.
  socket->setMaxAllowedIncomingMessageSize(kMaxFrameworkMessageSize);
  socket->setMaxAllowedIncomingFrameSize(kMaxFrameworkMessageSize);
  // Must be set before open(), because the callbacks below drop signals of a socket that is not
  // the current one.
  websocketTask_ = socket;
  // An opened connection ends the failure streak, so the next receive failure and launch error are
  // logged again. connectedAt_ starts the life that handleFailure measures.
  connect(socket, &QWebSocket::connected, this, [this, socket] {
    if (socket != websocketTask_) return;
    handshakeTimer_.stop();
    connectedAt_ = options_.clock->Now();
    failureLogged_ = false;
    launchErrorLogged_ = false;
    sendTrayConnected();
  });
  connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
    if (socket != websocketTask_) return;
    // The frame's first bytes and its size: a frame is the hub's text, up to 64 KiB of it.
    logFromHub(vesk::shared::LogLevel::info, "Receive websocket message: " + qyx::log::CapValue(text.toStdString()),
               "text frame");
    handleFrameworkMessage(text);
  });
  connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray&) {
    if (socket != websocketTask_) return;
    logFromHub(vesk::shared::LogLevel::error, "Receive websocket but not URLSessionWebSocketTask.Message.string");
  });
  // Qt 6.4 reports one failure through both signals: the first one handles it.
  connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
          [this, socket](QAbstractSocket::SocketError) { handleFailure(socket, socket->errorString()); });
  connect(socket, &QWebSocket::disconnected, this, [this, socket] {
    handleFailure(socket, socket->closeReason().isEmpty() ? QStringLiteral("The connection was closed (%1)")
                                                                .arg(int(socket->closeCode()))
                                                          : socket->closeReason());
  });
  handshakeTimer_.start();
  socket->open(url);
}

void FrameworkController::sendTrayConnected() {
  logger().info("Webscoket connected");
  const QString message = QString::fromUtf8(kTrayConnectedMessage);
  const qint64 sent = websocketTask_->sendTextMessage(message);
  // The return value counts UTF-8 bytes, so it is compared with the encoded size and not with the
  // number of characters. A match means the socket took the message, not that the hub has read it.
  if (sent == message.toUtf8().size()) {
    logger().info("Send cmd 20102 success.");
  } else {
    logger().error("Send cmd 20102 failed: " + websocketTask_->errorString().toStdString());
  }
}

void FrameworkController::handleFailure(QWebSocket* socket, const QString& reason) {
  // One failure can arrive as an error, a disconnect and a handshake timeout; the first clears
  // websocketTask_ below, and the others stop here.
  if (socket != websocketTask_) return;
  if (!failureLogged_) logger().error("Websocket receive failure: " + reason.toStdString());
  failureLogged_ = true;
  // Measured before startFramework, whose scheduleConnect reads lastLife_ to choose the pause. If
  // no connection opened, lastLife_ is still zero and the pause doubles.
  if (connectedAt_) lastLife_ = options_.clock->Now() - *connectedAt_;
  connectedAt_.reset();
  handshakeTimer_.stop();
  websocketTask_ = nullptr;
  CloseGoingAway(socket, this);
  startFramework();
}

void FrameworkController::stop() {
  // Nothing sets this back, so a later startFramework or connectWebSocket call returns at once.
  // Calling stop twice is harmless, as the destructor does after an explicit stop.
  stopped_ = true;
  retryTimer_.stop();
  handshakeTimer_.stop();
  if (QWebSocket* socket = websocketTask_) {
    websocketTask_ = nullptr;
    CloseGoingAway(socket, this);
  }
}

void FrameworkController::handleFrameworkMessage(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  const auto message = ParseFrameworkMessage(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!message) {
    logFromHub(vesk::shared::LogLevel::error, "Websocket message format error.");
    return;
  }
  const nlohmann::json& object = *message;
  const auto cmd = object.find("cmd");
  // The command must be a JSON string: {"cmd": 10200} with a bare number is refused as a format
  // error. The check also has to precede get_ref, which throws on another type.
  if (cmd == object.end() || !cmd->is_string()) {
    logFromHub(vesk::shared::LogLevel::error, "Websocket message format error.");
    return;
  }
  const auto& name = cmd->get_ref<const std::string&>();
  if (name == kOpenDevicePowerCmd) {
    emit showMenuWindowRequested();
  } else if (name == kPowerUpdateCmd) {
    auto raw = DecodeDevicePowerRawData(object);
    if (!raw) {
      logFromHub(vesk::shared::LogLevel::error, raw.error());
      return;
    }
    if (options_.deivcePowerManager) options_.deivcePowerManager->updatePowerData(*raw);
  } else {
    logFromHub(vesk::shared::LogLevel::error,
               "Websocket message key cmd doesn't match OpenDevicePowerCmd and PowerUpdateCmd");
  }
}

void FrameworkController::logFromHub(vesk::shared::LogLevel level, const std::string& line, std::string_view kind,
                                     const char* file, unsigned sourceLine) {
  // An empty result means the line is held back; otherwise it carries the count for the note.
  // Received frames pass a fixed kind because their lines differ in content and would each count
  // as a new kind.
  const auto held = hubLines_.admit(options_.clock->Now(), kind.empty() ? std::string_view(line) : kind);
  if (!held) return;
  logger().log(level, line + vesk::shared::RepeatedLines::heldBackNote(*held), file, sourceLine);
}

}  // namespace zidi
