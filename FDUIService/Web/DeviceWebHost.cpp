#include "FDUIService/Web/DeviceWebHost.h"

#include <cstdlib>

#include <QFile>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlWebChannel>
#include <QQuickWebEngineProfile>
#include <QWebEngineScript>
#include <QWindow>
#include <nlohmann/json.hpp>

namespace fdui {

namespace {

std::string xdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + fallback;
  return {};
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

}  // namespace

std::string webStoragePath() {
  const std::string data = xdgFolder("XDG_DATA_HOME", "/.local/share");
  return data.empty() ? std::string() : data + "/" + kWebProfileName + "/WebEngine";
}

std::string webCachePath() {
  const std::string cache = xdgFolder("XDG_CACHE_HOME", "/.cache");
  return cache.empty() ? std::string() : cache + "/" + kWebProfileName;
}

QString bridgeScriptSource(const QString& qwebchannelJs, const std::string& token) {
  const std::string tokenLiteral = nlohmann::json(token).dump();
  return QStringLiteral("(function () {\n'use strict';\nvar token = ") + QString::fromStdString(tokenLiteral) +
         QStringLiteral(";\n") + qwebchannelJs + QStringLiteral("\n") + QString::fromLatin1(kShim) +
         QStringLiteral("})();\n");
}

DeviceWebHost::DeviceWebHost(QObject* parent) : QObject(parent) {
  PageBridge::Environment environment;
  environment.chooser = std::make_shared<DialogFileChooser>([] {
    QWindow* window = QGuiApplication::focusWindow();
    if (!window && !QGuiApplication::topLevelWindows().isEmpty()) window = QGuiApplication::topLevelWindows().first();
    return window;
  });
  environment.runner = platform::process::SystemRunner();
  bridge_ = new PageBridge(std::move(environment), vesk::shared::VESKLog::shared(), this);

  profile_ = new QQuickWebEngineProfile(this);
  profile_->setStorageName(QString::fromLatin1(kWebProfileName));
  const std::string storage = webStoragePath();
  const std::string cache = webCachePath();
  // Without a home the profile stays in memory rather than writing under the working folder.
  if (!storage.empty()) profile_->setPersistentStoragePath(QString::fromStdString(storage));
  if (!cache.empty()) profile_->setCachePath(QString::fromStdString(cache));
  profile_->setOffTheRecord(storage.empty() || cache.empty());
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (file.open(QIODevice::ReadOnly)) {
    QWebEngineScript script;
    script.setName(QStringLiteral("fdmacapp-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bridgeScriptSource(QString::fromUtf8(file.readAll()), bridge_->token()));
    QObject* scripts = profile_->property("userScripts").value<QObject*>();
    if (!scripts || !QMetaObject::invokeMethod(scripts, "insert", Q_ARG(QWebEngineScript, script))) {
      vesk::shared::VESKLog::shared().error("Cannot install the page bridge script");
    }
  } else {
    vesk::shared::VESKLog::shared().error("Cannot read qwebchannel.js");
  }

  channel_ = new QQmlWebChannel(this);
  endpoint_ = new BridgeEndpoint(bridge_);
  endpoint_->setParent(this);
  channel_->registerObject(QString::fromLatin1(kHandlerName), endpoint_);
}

DeviceWebHost::~DeviceWebHost() = default;

QObject* DeviceWebHost::profile() const { return profile_; }
QObject* DeviceWebHost::channel() const { return channel_; }

}  // namespace fdui
