#pragma once
// PermissionManager: whether the licence is agreed, the three permission flags that Ferrodock
// Zidi reports, and the request to show the screen-recording prompt. It answers the licence
// question on the distributed centre and takes in the permission reports.
//
// Threads: the flags belong to the main thread (QML reads them). The observers run on the
// centre's bus thread: they only log, post, and queue their effects to the main thread. The
// licence answer read there comes from an atomic copy of eulaAgreed.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QSettings>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "platform/notify/notify.h"

class QJSEngine;
class QQmlEngine;

namespace vesk::shared {
class VESKLog;
}

namespace fdui {

inline constexpr const char* kDidAgreeEULA = "kDidAgreeEULA";

struct PermissionFlags {
  bool bluetooth = true;
  bool listenEvent = true;
  bool postEvent = true;
  bool operator==(const PermissionFlags&) const = default;
};

// The flags of a permission report: user info "kFDPermission" holding a dictionary of booleans
// under "kBluetooth", "kListenEvent", "kPostEvent"; a missing key gives false. Nothing when
// "kFDPermission" is missing, is not a dictionary, or holds a value that is not a boolean.
std::optional<PermissionFlags> ParsePermissionReport(const platform::notify::UserInfo& userInfo);

// QML's singleton PermissionManager is the process's manager (shared()).
class PermissionManager : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // What covers the content after the licence: the overlay while any permission is missing (it
  // wins over the prompt), else the screen-recording prompt while requested, else nothing.
  enum class Layer { None, Overlay, Popup };
  Q_ENUM(Layer)

  Q_PROPERTY(bool bluetooth READ bluetooth NOTIFY bluetoothChanged)
  Q_PROPERTY(bool listenEvent READ listenEvent NOTIFY listenEventChanged)
  Q_PROPERTY(bool postEvent READ postEvent NOTIFY postEventChanged)
  Q_PROPERTY(bool showScreenRecording READ showScreenRecording NOTIFY showScreenRecordingChanged)
  Q_PROPERTY(bool eulaAgreed READ eulaAgreed NOTIFY eulaAgreedChanged)
  Q_PROPERTY(Layer permissionLayer READ permissionLayer NOTIFY permissionLayerChanged)

 public:
  struct Options {
    // Where the posts go and the observers are registered; without one (no session bus) nothing
    // is posted or observed.
    platform::notify::Center* center = nullptr;
    // "kDidAgreeEULA" lives here; without settings the answer is kept in memory only.
    std::shared_ptr<QSettings> settings;
    // Ends the application (after a declined licence).
    std::function<void()> quit;
    vesk::shared::VESKLog* logger = nullptr;  // VESKLog::shared() when null
  };

  // Reads "kDidAgreeEULA"; when it is true, posts agreeeula at once.
  explicit PermissionManager(Options options, QObject* parent = nullptr);
  ~PermissionManager() override;

  // The process's manager (set by the program; nullptr in tests that make their own).
  static PermissionManager* shared();
  static void setShared(PermissionManager* manager);
  // The engine's singleton: shared(), which the engine never deletes.
  static PermissionManager* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  // Registers the observers of checkeula, permission and the screen-recording request. The
  // registration errors are logged; false when one failed.
  bool startObserving();

  bool bluetooth() const { return flags_.bluetooth; }
  bool listenEvent() const { return flags_.listenEvent; }
  bool postEvent() const { return flags_.postEvent; }
  bool showScreenRecording() const { return showScreenRecording_; }
  bool eulaAgreed() const { return eulaAgreed_; }
  Layer permissionLayer() const;

  // Licence screen: store and sync the answer, then switch (which posts agreeeula once).
  Q_INVOKABLE void agreeEULA();
  // Licence screen: post disagreeeula, then quit.
  Q_INVOKABLE void disagreeEULA();
  // The prompt's button. No desktop here has a screen-recording settings page: the prompt is
  // hidden and that is logged.
  Q_INVOKABLE void openScreenRecordingSettings();

  // Main thread.
  void applyPermissions(const PermissionFlags& flags);
  void postAgreeEULA();

  // Observers (bus thread).
  void didReceiveCheckEULA();
  void didReceivePermissionUpdate(const platform::notify::UserInfo& userInfo);
  void didReceiveRequestScreenRecordingPermission();

 signals:
  void bluetoothChanged();
  void listenEventChanged();
  void postEventChanged();
  void showScreenRecordingChanged();
  void eulaAgreedChanged();
  void permissionLayerChanged();

 private:
  vesk::shared::VESKLog& logger() const;
  void setEulaAgreed(bool agreed);
  void setShowScreenRecording(bool show);
  void post(std::string_view name);

  Options options_;
  PermissionFlags flags_;
  bool showScreenRecording_ = false;
  bool eulaAgreed_ = false;
  bool agreePosted_ = false;
  std::atomic<bool> eulaAgreedForObservers_{false};
  std::vector<platform::notify::Observer> observers_;
};

PermissionManager::Layer PermissionLayerFor(bool bluetooth, bool listenEvent, bool postEvent,
                                           bool showScreenRecording);

}  // namespace fdui
