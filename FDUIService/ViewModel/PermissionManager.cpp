/*
 * Keeps the licence answer and the permission state for QML, and exchanges notifications about
 * both with other processes. Reports arrive on the bus thread, are parsed there, and are queued to
 * the manager's thread, where the flags change and the signals go out. The licence question is
 * answered directly on the bus thread from the atomic copy. What covers the content is computed
 * from the flags and the prompt request on each read, so the setters compare it before and after a
 * change.
 */
#include "FDUIService/ViewModel/PermissionManager.h"

#include <string>

#include <QJSEngine>
#include <QMetaObject>

#include "FDUIService/ViewModel/UserDefaults.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/NotificationNames.h"

namespace fdui {
namespace {

using platform::notify::UserInfo;
namespace names = vesk::shared;

// A plain pointer without ownership: whoever set the manager keeps it alive, and its destructor
// takes it out again.
std::atomic<PermissionManager*> sharedManager{nullptr};

}  // namespace

std::optional<PermissionFlags> ParsePermissionReport(const UserInfo& userInfo) {
  const auto report = userInfo.find("kFDPermission");
  if (report == userInfo.end()) return std::nullopt;
  const auto* dictionary = report->second.asDictionary();
  if (!dictionary) return std::nullopt;
  // Every value is checked before one is read, keys unknown here included, so one non-boolean
  // entry rejects the whole report. The lambda below relies on this when it dereferences asBool().
  // For example, kBluetooth true with kListenEvent false and no kPostEvent gives {true, false,
  // false}.
  for (const auto& [key, value] : *dictionary) {
    if (!value.asBool()) return std::nullopt;
  }
  const auto flag = [&](const char* key) {
    const auto found = dictionary->find(key);
    return found != dictionary->end() && *found->second.asBool();
  };
  return PermissionFlags{flag("kBluetooth"), flag("kListenEvent"), flag("kPostEvent")};
}

PermissionManager::PermissionManager(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (options_.settings) {
    eulaAgreed_ = options_.settings->value(kDidAgreeEULA, false).toBool();
  } else {
    logger().error("No user defaults folder: the licence answer is kept for this run only");
  }
  // The observers' copy is set before startObserving() can register anything, so the first licence
  // question already finds the stored answer.
  eulaAgreedForObservers_ = eulaAgreed_;
  if (eulaAgreed_) postAgreeEULA();
}

PermissionManager::~PermissionManager() {
  // Waits for a running observer, so none touches this object afterwards.
  observers_.clear();
  PermissionManager* self = this;
  // Clears the shared pointer if it still names this object; a manager set in the meantime stays.
  sharedManager.compare_exchange_strong(self, nullptr);
}

PermissionManager* PermissionManager::shared() { return sharedManager.load(); }
void PermissionManager::setShared(PermissionManager* manager) { sharedManager.store(manager); }

PermissionManager* PermissionManager::create(QQmlEngine*, QJSEngine*) {
  PermissionManager* manager = shared();
  // Without this the QML engine would take ownership of the singleton returned to it and delete it
  // with itself.
  if (manager) QJSEngine::setObjectOwnership(manager, QJSEngine::CppOwnership);
  return manager;
}

vesk::shared::VESKLog& PermissionManager::logger() const {
  return options_.logger ? *options_.logger : vesk::shared::VESKLog::shared();
}

bool PermissionManager::startObserving() {
  if (!options_.center) return false;
  bool all = true;
  // A failed registration is logged and turns the result false, but the remaining names are still
  // tried and those that succeeded stay observed.
  const auto observe = [&](std::string_view name, platform::notify::Callback callback) {
    auto observer = options_.center->observe(std::string(name), std::move(callback));
    if (!observer) {
      logger().error("Failed to observe " + std::string(name) + ": " + observer.error());
      all = false;
      return;
    }
    observers_.push_back(std::move(observer.value()));
  };
  observe(names::eventAppCheckEULA, [this](const std::string&, const UserInfo&) { didReceiveCheckEULA(); });
  observe(names::eventAppPermission,
          [this](const std::string&, const UserInfo& userInfo) { didReceivePermissionUpdate(userInfo); });
  observe(names::eventScreenRecordingRequest,
          [this](const std::string&, const UserInfo&) { didReceiveRequestScreenRecordingPermission(); });
  return all;
}

PermissionManager::Layer PermissionLayerFor(bool bluetooth, bool listenEvent, bool postEvent,
                                           bool showScreenRecording) {
  if (!bluetooth || !listenEvent || !postEvent) return PermissionManager::Layer::Overlay;
  if (showScreenRecording) return PermissionManager::Layer::Popup;
  return PermissionManager::Layer::None;
}

PermissionManager::Layer PermissionManager::permissionLayer() const {
  return PermissionLayerFor(flags_.bluetooth, flags_.listenEvent, flags_.postEvent, showScreenRecording_);
}

void PermissionManager::post(std::string_view name) {
  if (!options_.center) return;
  const auto status = options_.center->post(std::string(name));
  if (!status) logger().error("Failed to post " + std::string(name) + ": " + status.error());
}

void PermissionManager::postAgreeEULA() { post(names::eventAppAgreeEULA); }

void PermissionManager::setEulaAgreed(bool agreed) {
  // Updated ahead of the post and the signal, so a licence question arriving on the bus thread
  // meanwhile already gets the new answer.
  eulaAgreedForObservers_ = agreed;
  if (agreed && !agreePosted_) {
    agreePosted_ = true;
    postAgreeEULA();
  }
  if (eulaAgreed_ == agreed) return;
  eulaAgreed_ = agreed;
  emit eulaAgreedChanged();
}

void PermissionManager::agreeEULA() {
  if (options_.settings) {
    QString error;
    // A failed write does not hold the user back: it is logged, and the agreement still takes
    // effect for this run.
    if (!StoreBool(*options_.settings, kDidAgreeEULA, true, &error)) {
      logger().error("Failed to store the licence answer: " + error.toStdString());
    }
  }
  setEulaAgreed(true);
}

void PermissionManager::disagreeEULA() {
  // Posted before quitting, since quit() ends the application. Nothing is stored, so the next
  // start finds the earlier setting.
  post(names::eventAppDisagreeEULA);
  if (options_.quit) options_.quit();
}

void PermissionManager::openScreenRecordingSettings() {
  logger().info("Screen recording needs no permission setting on this desktop; the prompt is closed");
  setShowScreenRecording(false);
}

void PermissionManager::applyPermissions(const PermissionFlags& flags) {
  const Layer layerBefore = permissionLayer();
  const PermissionFlags old = flags_;
  // All three flags are replaced before the first signal, so a slot reading any of them sees the
  // complete new report. If postEvent was already false and bluetooth now turns false as well,
  // bluetoothChanged goes out, but the layer is Overlay before and after, so
  // permissionLayerChanged does not.
  flags_ = flags;
  if (old.bluetooth != flags.bluetooth) emit bluetoothChanged();
  if (old.listenEvent != flags.listenEvent) emit listenEventChanged();
  if (old.postEvent != flags.postEvent) emit postEventChanged();
  if (permissionLayer() != layerBefore) emit permissionLayerChanged();
}

void PermissionManager::setShowScreenRecording(bool show) {
  if (showScreenRecording_ == show) return;
  // While a permission is missing, the overlay hides the prompt: the request is remembered and the
  // layer changes to Popup once the last flag turns true.
  const Layer layerBefore = permissionLayer();
  showScreenRecording_ = show;
  emit showScreenRecordingChanged();
  if (permissionLayer() != layerBefore) emit permissionLayerChanged();
}

void PermissionManager::didReceiveCheckEULA() {
  logger().info("DidReceiveCheckEULA");
  if (eulaAgreedForObservers_) postAgreeEULA();
}

void PermissionManager::didReceivePermissionUpdate(const UserInfo& userInfo) {
  logger().info("DidReceivePermissionUpdate");
  const auto flags = ParsePermissionReport(userInfo);
  if (!flags) {
    logger().error("Failed to parse permission notification data");
    return;
  }
  // The flags are captured by value because the local ends with this call, which returns before
  // the queued part runs. With this as the context object, Qt drops the queued call if the manager
  // is destroyed first.
  QMetaObject::invokeMethod(this, [this, flags = *flags] { applyPermissions(flags); }, Qt::QueuedConnection);
}

void PermissionManager::didReceiveRequestScreenRecordingPermission() {
  logger().info("DidReceiveRequestScreenRecordingPermission");
  QMetaObject::invokeMethod(this, [this] { setShowScreenRecording(true); }, Qt::QueuedConnection);
}

}  // namespace fdui
