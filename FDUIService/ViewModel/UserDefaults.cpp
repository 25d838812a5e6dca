/*
 * Places the user defaults in an INI file under the configuration folder, opens it, and stores
 * single switches in it with the outcome reported.
 */
#include "FDUIService/ViewModel/UserDefaults.h"

#include "qyx/xdg.h"

namespace fdui {

std::optional<QString> UserDefaultsPath() {
  const auto base = qyx::xdg::BaseFolder(qyx::xdg::Base::kConfig);
  if (!base) return std::nullopt;
  return QString::fromStdString(*base) + "/vesk/" + kBundleIdentifier + ".conf";
}

std::shared_ptr<QSettings> OpenUserDefaults() {
  const auto path = UserDefaultsPath();
  if (!path) return nullptr;
  return std::make_shared<QSettings>(*path, QSettings::IniFormat);
}

bool StoreBool(QSettings& settings, const QString& key, bool value, QString* error) {
  settings.setValue(key, value);
  // setValue only changes the value in memory; sync writes the file, so the status tells whether
  // the write worked only after this call.
  settings.sync();
  if (settings.status() == QSettings::NoError) return true;
  if (error) {
    *error = settings.status() == QSettings::AccessError ? QStringLiteral("cannot write ") + settings.fileName()
                                                         : QStringLiteral("cannot read ") + settings.fileName();
  }
  return false;
}

}  // namespace fdui
