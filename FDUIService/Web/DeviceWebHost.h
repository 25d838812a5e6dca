#pragma once
// What the device web view runs on: the named persistent web profile, the web channel with the
// page's one bridge object, and the script that gives the page
// window.webkit.messageHandlers.fdmacapp.postMessage. The view (VESKWebView.qml) hands the
// engine's events to `bridge` and runs the scripts it asks for.
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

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
  QML_ELEMENT
  Q_MOC_INCLUDE(<QtWebChannel/qqmlwebchannel.h>)
  Q_MOC_INCLUDE(<QtWebEngineQuick/qquickwebengineprofile.h>)
  Q_PROPERTY(QQuickWebEngineProfile* profile READ profile CONSTANT)
  Q_PROPERTY(QQmlWebChannel* channel READ channel CONSTANT)
  Q_PROPERTY(fdui::PageBridge* bridge READ bridge CONSTANT)
  // The web view: a click or a key in it is a user gesture for the bridge.
  Q_PROPERTY(QQuickItem* view READ view WRITE setView NOTIFY viewChanged)

 public:
  explicit DeviceWebHost(QObject* parent = nullptr);
  ~DeviceWebHost() override;

  QQuickWebEngineProfile* profile() const { return profile_; }
  QQmlWebChannel* channel() const { return channel_; }
  PageBridge* bridge() const { return bridge_; }
  QQuickItem* view() const { return view_; }
  void setView(QQuickItem* view);

  // Hosts made from now on log to `log` (nullptr: the shared logger), for tests that read the lines.
  static void setLogForNewHosts(vesk::shared::VESKLog* log);

 signals:
  void viewChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchWindow(QQuickWindow* window);

  QPointer<QQuickItem> view_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection windowChanged_;
  PageBridge* bridge_ = nullptr;
  QQuickWebEngineProfile* profile_ = nullptr;
  QQmlWebChannel* channel_ = nullptr;
  BridgeEndpoint* endpoint_ = nullptr;
};

}  // namespace fdui
