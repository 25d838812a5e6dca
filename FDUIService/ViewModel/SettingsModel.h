#pragma once
// The settings page's state: the diagnostic-log switch with its consent dialog, the information
// icon, and the log export button.
//
// The switch and the dialog talk through three signals that stand for the page's local
// notifications: enableLogShow ("nEnableLog_Show"), enableLogResultAgree
// ("nEnableLogResult_Agree") and enableLogResultDisagree ("nEnableLogResult_Disagree").
//
//   switch on    -> the dialog shows; nothing is stored or posted yet
//   agree        -> "kDidEnableLog" true, com.vesk.qyx.event.setting.log.enable posted
//   disagree     -> the switch off, "kDidEnableLog" false, setting.log.disable posted
//   switch off   -> "kDidEnableLog" false, setting.log.disable posted at once, no dialog
//
// "kDidEnableLog" becomes true only with the agreement, so quitting while the dialog is open
// leaves logging and the switch off.
#include <QObject>
#include <QSettings>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <string_view>

#include "platform/notify/notify.h"

class QJSEngine;
class QQmlEngine;

namespace fdui {

class LogExporter;

inline constexpr const char* kDidEnableLogKey = "kDidEnableLog";
inline constexpr const char* kInfoImageNormal = "icInfo_normal";
inline constexpr const char* kInfoImageHover = "icInfo_hover";

// QML's singleton SettingsModel.
class SettingsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool enableLog READ enableLog WRITE setEnableLog NOTIFY enableLogChanged)
  // The consent dialog's state (shown over the whole window).
  Q_PROPERTY(bool consentShown READ consentShown NOTIFY consentShownChanged)
  // The information icon: hovered or not, and its picture's name.
  Q_PROPERTY(bool infoHovered READ infoHovered WRITE setInfoHovered NOTIFY infoHoveredChanged)
  Q_PROPERTY(QString infoImage READ infoImage NOTIFY infoHoveredChanged)
  // The export button: enabled while the switch is on and no export runs.
  Q_PROPERTY(bool exportEnabled READ exportEnabled NOTIFY exportEnabledChanged)
  // The last export failed: the page shows "log_export_failed" until the next export.
  Q_PROPERTY(bool exportFailed READ exportFailed NOTIFY exportFailedChanged)

 public:
  // `distributed` may be null (no session bus): the posts are then left out (and logged).
  // `settings` is the application's QSettings, or null when it has no file (the switch then lives
  // in memory only). `exporter` may be null (no export).
  SettingsModel(platform::notify::Center* distributed, QSettings* settings, LogExporter* exporter,
                QObject* parent = nullptr);
  ~SettingsModel() override;

  // The program's model: the process's distributed centre, the given user defaults, and an export
  // through the file dialog that logs through VESKLog::shared, owned by the model.
  static SettingsModel* createForApplication(std::shared_ptr<QSettings> settings, QObject* parent = nullptr);
  // The engine's singleton: the model set with setShared (which the engine never deletes), else a
  // program's model over the user defaults, made when QML first names it.
  static SettingsModel* create(QQmlEngine* engine, QJSEngine* scriptEngine);
  static void setShared(SettingsModel* model);

  bool enableLog() const { return enableLog_; }
  void setEnableLog(bool on);
  bool consentShown() const { return consentShown_; }
  bool infoHovered() const { return infoHovered_; }
  void setInfoHovered(bool hovered);
  QString infoImage() const { return QString::fromLatin1(infoHovered_ ? kInfoImageHover : kInfoImageNormal); }
  bool exportEnabled() const;
  bool exportFailed() const { return exportFailed_; }

  // The dialog's buttons. Each hides the dialog and then gives its answer; a hidden dialog gives
  // none.
  Q_INVOKABLE void agree();
  Q_INVOKABLE void disagree();
  // The export button.
  Q_INVOKABLE void generateLogData();

 signals:
  void enableLogChanged();
  void consentShownChanged();
  void infoHoveredChanged();
  void exportEnabledChanged();
  void exportFailedChanged();

  void enableLogShow();
  void enableLogResultAgree();
  void enableLogResultDisagree();

 private:
  void showConsent();
  void postLogEnable();
  void store(bool on);
  void post(std::string_view notification);
  void setExportFailed(bool failed);

  struct OwnedExport;
  std::unique_ptr<OwnedExport> owned_;
  std::shared_ptr<QSettings> ownedSettings_;
  platform::notify::Center* distributed_;
  QSettings* settings_;
  LogExporter* exporter_;
  bool enableLog_ = false;
  bool consentShown_ = false;
  bool infoHovered_ = false;
  bool exportFailed_ = false;
};

// The stored switch: true only for a boolean true (or its INI text "true").
bool StoredDidEnableLog(const QSettings& settings);

}  // namespace fdui
