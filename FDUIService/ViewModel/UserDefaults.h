#pragma once
// FDUIService's user defaults: an INI file at $XDG_CONFIG_HOME/vesk/com.vesk.fdgearmac.ui.conf
// ($HOME/.config when XDG_CONFIG_HOME is unset or relative).
#include <memory>
#include <optional>

#include <QSettings>
#include <QString>

namespace fdui {

inline constexpr const char* kBundleIdentifier = "com.vesk.fdgearmac.ui";
// The gear application's bundle identifier (its well-known bus name).
inline constexpr const char* kFdAppBundleId = "com.vesk.fdgearmac";

// The file's path; nothing when neither XDG_CONFIG_HOME nor HOME gives an absolute folder.
std::optional<QString> UserDefaultsPath();

// The settings at UserDefaultsPath(); nullptr when there is no such path (values then live in
// memory only, and the caller logs why).
std::shared_ptr<QSettings> OpenUserDefaults();

// Stores `value` under `key` and writes the file at once. False (with the reason in `error`) when
// the file could not be written.
bool StoreBool(QSettings& settings, const QString& key, bool value, QString* error = nullptr);

}  // namespace fdui
