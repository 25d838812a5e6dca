#include "FDUIService/ViewModel/UserDefaults.h"

#include <QDir>

namespace fdui {

std::optional<QString> UserDefaultsPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home)) return std::nullopt;
    base = home + "/.config";
  }
  return base + "/vesk/" + kBundleIdentifier + ".conf";
}

std::shared_ptr<QSettings> OpenUserDefaults() {
  const auto path = UserDefaultsPath();
  if (!path) return nullptr;
  return std::make_shared<QSettings>(*path, QSettings::IniFormat);
}

bool StoreBool(QSettings& settings, const QString& key, bool value, QString* error) {
  settings.setValue(key, value);
  settings.sync();
  if (settings.status() == QSettings::NoError) return true;
  if (error) {
    *error = settings.status() == QSettings::AccessError ? QStringLiteral("cannot write ") + settings.fileName()
                                                         : QStringLiteral("cannot read ") + settings.fileName();
  }
  return false;
}

}  // namespace fdui
