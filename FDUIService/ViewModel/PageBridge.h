#pragma once
// The device page's bridge to the host, without the web engine itself: which navigations the
// page may make, what opens in the user's browser, which script messages are served and how the
// answer is written. The web view (DeviceWebHost, plain tree only) feeds it the engine's events
// and runs the scripts it asks for.
//
// Only the framework's origin http://127.0.0.1:<port> reaches the file chooser: a message is
// served only while the main frame's committed address has that origin and carries this
// process's page token (which only the script injected into the main frame knows), and the answer
// is dropped when the page has changed since the request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "FDUIService/Utils/FilePanel.h"
#include "SharedLibrary/Logger/RepeatedLines.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "platform/process/runner.h"

namespace fdui {

inline constexpr const char* kHandlerName = "fdmacapp";
// A page's message body is short JSON; the injected script also refuses longer ones.
inline constexpr qsizetype kMaxMessageSize = 64 * 1024;

// Whether `url` is on the framework's origin (http, 127.0.0.1, the port, no user part).
bool isFrameworkUrl(const QUrl& url, const std::string& port);

struct NavigationDecision {
  bool allow = false;
  bool openInBrowser = false;  // an http(s) address the page wanted: the user's browser shows it
};
// Main-frame navigations stay on the framework's origin (or the blank page); subframes are the
// page's own business.
NavigationDecision decideNavigation(const QUrl& url, bool isMainFrame, const std::string& port);
// Which addresses may go to the user's browser: http and https only.
bool opensInBrowser(const QUrl& url);

// What becomes of a page's request for a new window, or of a main-frame navigation that would
// leave for the browser. Only the framework's own page may have one, only right after a user
// gesture (a click or a key in the page), only for an http(s) address, and at most one a second
// (both kinds count together); everything else is dropped.
enum class NewWindowVerdict { open, noAddress, notFrameworkPage, noUserGesture, notWebAddress, tooSoon };
inline constexpr std::chrono::milliseconds kNewWindowInterval{1000};
// How long a click or a key in the web view lets one navigation leave for the browser: the
// engine's own window for a gesture-bound action (its transient user activation).
inline constexpr std::chrono::milliseconds kUserGestureLifetime{5000};
// Why a request was dropped, for the log ("" for open).
const char* newWindowDropReason(NewWindowVerdict verdict);

class NewWindowGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // `fromFrameworkPage`: the main frame shows the framework's page. An open request counts
  // towards the rate; a dropped one does not.
  NewWindowVerdict decide(const QUrl& url, bool fromFrameworkPage, bool userInitiated, TimePoint now);

 private:
  std::optional<TimePoint> lastOpened_;
};

// The script that hands `text` to the page: window.UwptoHtml("<text as a JSON string, U+2028 and
// U+2029 escaped>"), wrapped so that an exception comes back as its text.
QString uwptoHtmlScript(const std::string& text);

class PageBridge : public QObject {
  Q_OBJECT
  // QML reaches it through the device web view's host, and never makes one.
  QML_ANONYMOUS

 public:
  struct Environment {
    std::shared_ptr<FileChooser> chooser;
    std::shared_ptr<platform::process::ProcessRunner> runner;
    std::function<std::string()> port;  // the framework port, read when needed
    std::string token;                  // empty: a fresh random one
    std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now when unset
  };

  PageBridge(Environment environment, vesk::shared::VESKLog& log = vesk::shared::VESKLog::shared(),
             QObject* parent = nullptr);

  const std::string& token() const { return token_; }

  // The main frame committed `url` (a new document, or the same one reloaded).
  Q_INVOKABLE void pageCommitted(const QUrl& url);
  // One script message from the page's handler.
  void postMessage(const QString& token, const QString& body);
  // The engine asks whether a navigation may go on. A main-frame one off the framework's origin
  // never does; an http(s) one goes to the user's browser when the gate lets it, as a new window
  // would, with the host's last user gesture for the engine's flag.
  Q_INVOKABLE bool navigationRequested(const QUrl& url, bool isMainFrame);
  // The user clicked or pressed a key in the web view (seen by the host, not told by the page).
  // The engine says nothing of gestures for navigations: this one lets one navigation leave
  // within kUserGestureLifetime.
  void userGesture();
  // The page asked for a new window (never created): `url` goes to the user's browser when the
  // gate lets it. Dropped requests are logged at most once a second, with the count of those
  // left unlogged since.
  Q_INVOKABLE void newWindowRequested(const QUrl& url, bool userInitiated);
  // What a script run for runScript gave back: a text is the page's exception.
  Q_INVOKABLE void scriptFinished(const QVariant& result);

 signals:
  // The web view runs `script` in the page now.
  void runScript(const QString& script);

 private:
  void openInBrowser(const QUrl& url);
  // The gate's answer for a request to leave for the browser: opens `url` or logs the drop (at
  // most one line a second, with the count of those left unlogged since).
  void leaveForBrowser(const char* what, const QUrl& url, bool userInitiated);

  Environment environment_;
  vesk::shared::VESKLog& log_;
  std::string token_;
  FilePanelController files_;
  QUrl committed_;
  std::uint64_t generation_ = 0;
  NewWindowGate newWindows_;
  vesk::shared::RepeatedLines newWindowDrops_{kNewWindowInterval};
  // The user's last gesture in the view, until a trip to the browser uses it.
  std::optional<std::chrono::steady_clock::time_point> lastGesture_;
};

}  // namespace fdui
