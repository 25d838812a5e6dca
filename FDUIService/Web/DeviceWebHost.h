#pragma once
// What the device web view runs on: the named persistent web profile, the web channel with the
// page's one bridge object, and the script that gives the page
// window.webkit.messageHandlers.fdmacapp.postMessage. The view (VESKWebView.qml) hands the
// engine's events to `bridge` and runs the scripts it asks for.
#include <QObject>
#include <QPointer>

#include "FDUIService/ViewModel/PageBridge.h"

class QQuickWebEngineProfile;
class QQmlWebChannel;

namespace fdui {

// The storage name and folders of the profile: $XDG_DATA_HOME/com.vesk.fdgearmac.ui/WebEngine and
// $XDG_CACHE_HOME/com.vesk.fdgearmac.ui (both with the usual fallbacks under $HOME).
inline constexpr const char* kWebProfileName = "com.vesk.fdgearmac.ui";
std::string webStoragePath();
std::string webCachePath();

// The page-side script: qwebchannel.js and the handler shim in one closure, for the main frame's
// main world at document creation.
QString bridgeScriptSource(const QString& qwebchannelJs, const std::string& token);

// The one object the page's channel reaches: every invokable here is the page's to call.
class BridgeEndpoint : public QObject {
  Q_OBJECT
 public:
  explicit BridgeEndpoint(PageBridge* bridge) : bridge_(bridge) {}
  Q_INVOKABLE void postMessage(const QString& token, const QString& body) {
    if (bridge_) bridge_->postMessage(token, body);
  }

 private:
  QPointer<PageBridge> bridge_;
};

class DeviceWebHost : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* profile READ profile CONSTANT)
  Q_PROPERTY(QObject* channel READ channel CONSTANT)
  Q_PROPERTY(QObject* bridge READ bridge CONSTANT)

 public:
  explicit DeviceWebHost(QObject* parent = nullptr);
  ~DeviceWebHost() override;

  QObject* profile() const;
  QObject* channel() const;
  QObject* bridge() const { return bridge_; }

 private:
  PageBridge* bridge_ = nullptr;
  QQuickWebEngineProfile* profile_ = nullptr;
  QQmlWebChannel* channel_ = nullptr;
  BridgeEndpoint* endpoint_ = nullptr;
};

}  // namespace fdui
