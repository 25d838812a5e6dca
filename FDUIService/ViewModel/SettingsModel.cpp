/*
 * Runs the diagnostic-log switch, its consent dialog and the log export for the settings page.
 * Turning the switch on just raises the dialog through a signal; the answer comes back through
 * another signal, and that is when the setting is stored and the notification posted. Turning it
 * off stores and posts directly, and a refusal takes the same path. The constructor wires these
 * signals together, so the steps depend on its connections. Whether export is possible is computed
 * from the switch and the exporter's running state.
 */
#include "FDUIService/ViewModel/SettingsModel.h"

#include <atomic>
#include <string>

#include <QJSEngine>

#include "FDUIService/Utils/FileSaveDialog.h"
#include "FDUIService/Utils/LogExporter.h"
#include "FDUIService/ViewModel/UserDefaults.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/NotificationNames.h"

namespace fdui {

bool StoredDidEnableLog(const QSettings& settings) {
  const QVariant value = settings.value(QString::fromLatin1(kDidEnableLogKey));
  // An INI file gives booleans back as text, hence the second test. QVariant::toBool() alone would
  // be too generous for a consent: it takes text such as "yes" or "1" as true, which here counts
  // as off.
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  return value.typeId() == QMetaType::QString && value.toString() == QStringLiteral("true");
}

// The exporter holds a reference to the dialog, so the dialog must be declared first: it is then
// built before the exporter and destroyed after it.
struct SettingsModel::OwnedExport {
  FileSaveDialog dialog;
  LogExporter exporter{dialog, vesk::shared::VESKLog::shared()};
};

SettingsModel::SettingsModel(platform::notify::Center* distributed, QSettings* settings, LogExporter* exporter,
                             QObject* parent)
    : QObject(parent), distributed_(distributed), settings_(settings), exporter_(exporter) {
  enableLog_ = settings_ != nullptr && StoredDidEnableLog(*settings_);
  connect(this, &SettingsModel::enableLogShow, this, &SettingsModel::showConsent);
  connect(this, &SettingsModel::enableLogResultAgree, this, &SettingsModel::postLogEnable);
  // Refusing goes through the ordinary switch-off, which stores false and posts the disable
  // notification, so neither is repeated here.
  connect(this, &SettingsModel::enableLogResultDisagree, this, [this] { setEnableLog(false); });
  connect(this, &SettingsModel::enableLogChanged, this, &SettingsModel::exportEnabledChanged);
  if (exporter_ != nullptr) {
    // exportEnabled depends on the exporter as well as the switch, so both changes are passed on
    // as the same signal.
    connect(exporter_, &LogExporter::runningChanged, this, &SettingsModel::exportEnabledChanged);
    connect(exporter_, &LogExporter::finished, this, [this](bool, bool failed) { setExportFailed(failed); });
  }
}

SettingsModel::~SettingsModel() {
  // The exporter goes first: it waits for its worker, whose answer then finds no model.
  if (owned_) disconnect(&owned_->exporter, nullptr, this, nullptr);
  owned_.reset();
}

namespace {
std::atomic<SettingsModel*> sharedModel{nullptr};
}  // namespace

void SettingsModel::setShared(SettingsModel* model) { sharedModel.store(model); }

SettingsModel* SettingsModel::create(QQmlEngine*, QJSEngine*) {
  if (SettingsModel* model = sharedModel.load()) {
    QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
    return model;
  }
  std::shared_ptr<QSettings> settings = OpenUserDefaults();
  if (!settings) vesk::shared::VESKLog::shared().error("No user defaults file: the log switch is kept in memory");
  return createForApplication(std::move(settings));
}

SettingsModel* SettingsModel::createForApplication(std::shared_ptr<QSettings> settings, QObject* parent) {
  auto owned = std::make_unique<OwnedExport>();
  // The model is given raw pointers first and the owners afterwards. Moving the smart pointers
  // does not move the objects they point to, so the addresses stay valid. Null settings are
  // allowed and keep the switch in memory.
  auto* model = new SettingsModel(vesk::shared::DefaultDistributedCenter(), settings.get(), &owned->exporter, parent);
  model->owned_ = std::move(owned);
  model->ownedSettings_ = std::move(settings);
  return model;
}

void SettingsModel::setEnableLog(bool on) {
  if (on == enableLog_) return;
  enableLog_ = on;
  emit enableLogChanged();
  if (on) {
    // Returns without storing or posting: that waits for agree(). The connected showConsent()
    // opens the dialog.
    emit enableLogShow();
    return;
  }
  // The switch may go off while the dialog is open; the dialog is then closed without an answer
  // signal, as this call already does what a refusal would. After disagree() it is closed by now,
  // and this step is skipped.
  if (consentShown_) {
    consentShown_ = false;
    emit consentShownChanged();
  }
  store(false);
  post(vesk::shared::eventSettingLogDisable);
}

void SettingsModel::setInfoHovered(bool hovered) {
  if (hovered == infoHovered_) return;
  infoHovered_ = hovered;
  emit infoHoveredChanged();
}

bool SettingsModel::exportEnabled() const {
  return enableLog_ && exporter_ != nullptr && !exporter_->running();
}

void SettingsModel::agree() {
  if (!consentShown_) return;
  vesk::shared::VESKLog::shared().debug("Diagnostic log consent: agreed");
  // Cleared before the answer is sent, so a second press finds no open dialog and cannot answer
  // twice.
  consentShown_ = false;
  emit consentShownChanged();
  emit enableLogResultAgree();
}

void SettingsModel::disagree() {
  if (!consentShown_) return;
  vesk::shared::VESKLog::shared().debug("Diagnostic log consent: declined");
  consentShown_ = false;
  emit consentShownChanged();
  emit enableLogResultDisagree();
}

void SettingsModel::generateLogData() {
  if (!exportEnabled()) return;
  // Clears the earlier failure first. If this export fails too, the flag goes from false to true
  // again and the page is notified, where an unchanged true would emit nothing.
  setExportFailed(false);
  exporter_->generateLogData();
}

void SettingsModel::showConsent() {
  if (consentShown_) return;
  consentShown_ = true;
  emit consentShownChanged();
  vesk::shared::VESKLog::shared().debug("Diagnostic log consent asked");
}

void SettingsModel::postLogEnable() {
  // The answer may come after the switch went off some other way; only a switch still on agrees.
  if (!enableLog_) return;
  store(true);
  post(vesk::shared::eventSettingLogEnable);
}

void SettingsModel::store(bool on) {
  if (settings_ == nullptr) return;
  settings_->setValue(QString::fromLatin1(kDidEnableLogKey), on);
  // setValue() may keep the value in memory; sync() writes it out now, so that status() can report
  // a failed write.
  settings_->sync();
  if (settings_->status() != QSettings::NoError) {
    vesk::shared::VESKLog::shared().error("Failed to store " + std::string(kDidEnableLogKey));
  }
}

void SettingsModel::post(std::string_view notification) {
  const std::string name(notification);
  if (distributed_ == nullptr) {
    vesk::shared::VESKLog::shared().error("No session bus: " + name + " not posted");
    return;
  }
  // A failed post is logged and nothing is rolled back: the switch and the stored value stay as
  // they are.
  if (qyx::Status posted = distributed_->post(name); !posted) {
    vesk::shared::VESKLog::shared().error("Failed to post " + name + ": " + posted.error());
  }
}

void SettingsModel::setExportFailed(bool failed) {
  if (failed == exportFailed_) return;
  exportFailed_ = failed;
  emit exportFailedChanged();
}

}  // namespace fdui
