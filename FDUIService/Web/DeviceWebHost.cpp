/*
 * Builds what a device page needs to talk to the application, and reports real user input to the
 * bridge. A message goes from the page's postMessage through the injected script and the web
 * channel to BridgeEndpoint, which hands it to PageBridge together with the token. The constructor
 * follows that dependency: the bridge comes first because its token is written into the script,
 * and the endpoint is registered last. Separately, an event filter on the view's window calls
 * userGesture for presses and keys aimed at the view, and it moves whenever the view or its window
 * changes.
 */
#include "FDUIService/Web/DeviceWebHost.h"

#include <atomic>

#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QQmlWebChannel>
#include <QQuickWebEngineProfile>
#include <QWebEngineScript>
#include <QWindow>
#include <nlohmann/json.hpp>

#include "qyx/xdg.h"

namespace fdui {

namespace {

// The base folder, or "" when neither its variable nor HOME names an absolute folder.
std::string xdgFolder(qyx::xdg::Base base) {
  auto folder = qyx::xdg::BaseFolder(base);
  return folder ? *folder : std::string();
}

// Page-side shim. The channel and the token live in the closure: the page sees only
// window.webkit.messageHandlers.fdmacapp.postMessage(text).
constexpr const char* kShim = R"JS(
  var maxBody = 65536, maxQueued = 16, queue = [], endpoint = null;
  function send(body) { endpoint.postMessage(token, body); }
  var handler = Object.freeze({ postMessage: function (body) {
    if (typeof body !== 'string' || body.length > maxBody) return;
    if (endpoint) { send(body); } else if (queue.length < maxQueued) { queue.push(body); }
  }});
  var handlers = Object.freeze({ fdmacapp: handler });
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }),
                                            configurable: false, writable: false });
  function connect() {
    if (endpoint !== null || typeof qt === 'undefined' || !qt.webChannelTransport) return false;
    new QWebChannel(qt.webChannelTransport, function (channel) {
      endpoint = channel.objects.fdmacapp;
      var waiting = queue; queue = [];
      waiting.forEach(send);
    });
    return true;
  }
  if (!connect()) document.addEventListener('DOMContentLoaded', connect);
)JS";

// Null means the shared logger. Each host reads this once while it is made, so a change does not
// reach hosts that already exist.
std::atomic<vesk::shared::VESKLog*> logForNewHosts{nullptr};

}  // namespace

void DeviceWebHost::setLogForNewHosts(vesk::shared::VESKLog* log) { logForNewHosts = log; }

std::string webStoragePath() {
  const std::string data = xdgFolder(qyx::xdg::Base::kData);
  return data.empty() ? std::string() : data + "/" + kWebProfileName + "/WebEngine";
}

std::string webCachePath() {
  const std::string cache = xdgFolder(qyx::xdg::Base::kCache);
  return cache.empty() ? std::string() : cache + "/" + kWebProfileName;
}

// The order inside the closure matters: the token and qwebchannel.js come first because the shim
// uses both. Until the channel connects, the shim queues up to 16 messages and drops further ones;
// on connection it sends them in order. Bodies that are not strings or are longer than 65536
// characters are ignored without an error to the page.
QString bridgeScriptSource(const QString& qwebchannelJs, const std::string& token) {
  // dump() yields a quoted and escaped JSON string, which is inserted into the script as a
  // literal, so no character of the token can end it early.
  const std::string tokenLiteral = nlohmann::json(token).dump();
  return QStringLiteral("(function () {\n'use strict';\nvar token = ") + QString::fromStdString(tokenLiteral) +
         QStringLiteral(";\n") + qwebchannelJs + QStringLiteral("\n") + QString::fromLatin1(kShim) +
         QStringLiteral("})();\n");
}

DeviceWebHost::DeviceWebHost(QObject* parent) : QObject(parent) {
  PageBridge::Environment environment;
  // The window is looked up when the chooser asks, not now, since the focus may have moved by then
  // or no window may exist yet. The result is null if the application has no window at all.
  environment.chooser = std::make_shared<DialogFileChooser>([] {
    QWindow* window = QGuiApplication::focusWindow();
    if (!window && !QGuiApplication::topLevelWindows().isEmpty()) window = QGuiApplication::topLevelWindows().first();
    return window;
  });
  environment.runner = platform::process::SystemRunner();
  vesk::shared::VESKLog* log = logForNewHosts.load();
  bridge_ = new PageBridge(std::move(environment), log ? *log : vesk::shared::VESKLog::shared(), this);

  profile_ = new QQuickWebEngineProfile(this);
  profile_->setStorageName(QString::fromLatin1(kWebProfileName));
  const std::string storage = webStoragePath();
  const std::string cache = webCachePath();
  // Without a home the profile stays in memory rather than writing under the working folder.
  if (!storage.empty()) profile_->setPersistentStoragePath(QString::fromStdString(storage));
  if (!cache.empty()) profile_->setCachePath(QString::fromStdString(cache));
  // Both folders are needed for a profile on disk; if either is missing, the whole profile is kept
  // in memory.
  profile_->setOffTheRecord(storage.empty() || cache.empty());
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (file.open(QIODevice::ReadOnly)) {
    QWebEngineScript script;
    script.setName(QStringLiteral("fdmacapp-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    // The token has to be the one this bridge compares against, so the script is made per host and
    // after bridge_.
    script.setSourceCode(bridgeScriptSource(QString::fromUtf8(file.readAll()), bridge_->token()));
    // The script collection is reached through the meta-object by name, so a wrong property or
    // method name shows up only at run time. A failure is logged and the host is still built, but
    // its pages then have no handler to post to.
    QObject* scripts = profile_->property("userScripts").value<QObject*>();
    if (!scripts || !QMetaObject::invokeMethod(scripts, "insert", Q_ARG(QWebEngineScript, script))) {
      vesk::shared::VESKLog::shared().error("Cannot install the page bridge script");
    }
  } else {
    vesk::shared::VESKLog::shared().error("Cannot read qwebchannel.js");
  }

  channel_ = new QQmlWebChannel(this);
  endpoint_ = new BridgeEndpoint(bridge_);
  // The endpoint's constructor takes no parent, so the host takes ownership here.
  endpoint_->setParent(this);
  channel_->registerObject(QString::fromLatin1(kHandlerName), endpoint_);
}

DeviceWebHost::~DeviceWebHost() { watchWindow(nullptr); }

// A view may be set before it is in a window, or move to another one later, so the filter is
// placed now and again on each windowChanged. The old connection is cut first, or the former view
// could pull the filter to its own window.
void DeviceWebHost::setView(QQuickItem* view) {
  if (view_ == view) return;
  QObject::disconnect(windowChanged_);
  view_ = view;
  if (view_) windowChanged_ = connect(view_, &QQuickItem::windowChanged, this, &DeviceWebHost::watchWindow);
  watchWindow(view_ ? view_->window() : nullptr);
  emit viewChanged();
}

void DeviceWebHost::watchWindow(QQuickWindow* window) {
  if (window_ == window) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (window_) window_->installEventFilter(this);
}

// The window's input, before its items see it: the engine's own items take the page's events,
// and a page cannot make these (its synthetic clicks never leave the engine).
bool DeviceWebHost::eventFilter(QObject* watched, QEvent* event) {
  // Events are ignored while the view is hidden or has no area, as the user cannot be acting on a
  // page that is not seen.
  if (watched != window_ || !view_ || !view_->isVisible() || view_->width() <= 0 || view_->height() <= 0) {
    return false;
  }
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
    case QEvent::TabletPress: {
      const auto* pointer = static_cast<QPointerEvent*>(event);
      const auto& points = pointer->points();
      // Scene coordinates are mapped into the view, so a press elsewhere in the same window does
      // not count. For a touch only the first point is tested.
      if (!points.isEmpty() && view_->contains(view_->mapFromScene(points.first().scenePosition()))) {
        bridge_->userGesture();
      }
      break;
    }
    case QEvent::KeyPress: {
      // A held key repeats by itself; only the first press is a gesture.
      if (static_cast<QKeyEvent*>(event)->isAutoRepeat()) break;
      // The focus is usually on an item inside the view, so the parents are climbed until the view
      // is met; reaching null means the key goes elsewhere.
      QQuickItem* focus = window_->activeFocusItem();
      while (focus && focus != view_) focus = focus->parentItem();
      if (focus) bridge_->userGesture();
      break;
    }
    default:
      break;
  }
  // The filter only observes: returning true would keep the event from the window and so from the
  // page.
  return false;
}

}  // namespace fdui
