#include "zidi/SettingsDefaults.h"

#include <type_traits>

#include "qyx/xdg.h"

namespace zidi {
namespace {

// Whether `current` (as QSettings holds it: typed after a write, text after a read from the INI
// file) is what writing `wanted` would leave there. Data compares as bytes, everything else by
// its text form, which is what the INI file holds.
bool SameStoredValue(const QVariant& current, const QVariant& wanted) {
  if (!current.isValid()) return false;
  const bool currentBytes = current.typeId() == QMetaType::QByteArray;
  const bool wantedBytes = wanted.typeId() == QMetaType::QByteArray;
  if (currentBytes != wantedBytes) return false;
  if (wantedBytes) return current.toByteArray() == wanted.toByteArray();
  return current.toString() == wanted.toString();
}

}  // namespace

qyx::Result<std::string> SettingsPath(const std::string& id) {
  auto config = qyx::xdg::BaseFolder(qyx::xdg::Base::kConfig);
  if (!config) return qyx::Error{config.error()};
  return *config + "/vesk/" + id + ".conf";
}

SettingsDefaults::SettingsDefaults(const std::string& path)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat)) {}

std::optional<DefaultsValue> SettingsDefaults::object(const std::string& key) const {
  std::lock_guard lock(lock_);
  const QVariant value = settings_->value(QString::fromStdString(key));
  if (!value.isValid()) return std::nullopt;
  switch (value.typeId()) {
    case QMetaType::Bool:
      return DefaultsValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
      return DefaultsValue(static_cast<std::int64_t>(value.toLongLong()));
    case QMetaType::QByteArray: {
      const QByteArray bytes = value.toByteArray();
      return DefaultsValue(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    default:
      // INI hands back texts; the store converts them as settings do.
      return DefaultsValue(value.toString().toStdString());
  }
}

void SettingsDefaults::setObject(const std::string& key, DefaultsValue value) {
  std::lock_guard lock(lock_);
  QVariant stored = std::visit(
      [](const auto& v) -> QVariant {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return QVariant(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return QVariant(static_cast<qlonglong>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return QVariant(QString::fromStdString(v));
        } else {
          return QVariant(QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size())));
        }
      },
      value);
  // The same value again writes nothing: a peer that repeats itself (app.agreeeula answers every
  // app.checkeula) must not rewrite the file each time.
  const QString name = QString::fromStdString(key);
  if (SameStoredValue(settings_->value(name), stored)) return;
  settings_->setValue(name, stored);
  settings_->sync();
}

void SettingsDefaults::removeObject(const std::string& key) {
  std::lock_guard lock(lock_);
  settings_->remove(QString::fromStdString(key));
  settings_->sync();
}

std::vector<std::string> SettingsDefaults::keys() const {
  std::lock_guard lock(lock_);
  std::vector<std::string> out;
  for (const QString& key : settings_->allKeys()) out.push_back(key.toStdString());
  return out;
}

void SettingsDefaults::sync() {
  std::lock_guard lock(lock_);
  settings_->sync();
}

}  // namespace zidi
