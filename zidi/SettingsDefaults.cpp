#include "zidi/SettingsDefaults.h"

#include <type_traits>

#include "SharedLibrary/Logger/VESKLog.h"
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

const char* StatusName(QSettings::Status status) {
  switch (status) {
    case QSettings::NoError:
      return "no error";
    case QSettings::AccessError:
      return "access error";
    case QSettings::FormatError:
      return "format error";
  }
  return "unknown error";
}

}  // namespace

qyx::Result<std::string> SettingsPath(const std::string& id) {
  auto config = qyx::xdg::BaseFolder(qyx::xdg::Base::kConfig);
  if (!config) return qyx::Error{config.error()};
  return *config + "/vesk/" + id + ".conf";
}

SettingsDefaults::SettingsDefaults(const std::string& path, WriteFailureReport writeFailed)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat)),
      writeFailed_(std::move(writeFailed)) {
  if (!writeFailed_) writeFailed_ = [](const std::string& line) { vesk::shared::VESKLog::shared().error(line); };
}

std::optional<std::string> SettingsDefaults::writeLocked(const QString& key) {
  settings_->sync();
  const QSettings::Status status = settings_->status();
  if (status == QSettings::NoError) return std::nullopt;
  // QSettings keeps its first error for good: whether this change reached the file is read back.
  const QSettings onDisk(settings_->fileName(), QSettings::IniFormat);
  const QVariant wanted = settings_->value(key);
  const bool written = onDisk.status() == QSettings::NoError &&
                       (wanted.isValid() ? SameStoredValue(onDisk.value(key), wanted) : !onDisk.contains(key));
  if (written) return std::nullopt;
  return "Cannot write the settings file " + settings_->fileName().toStdString() + " (" + StatusName(status) +
         "): " + key.toStdString() + " is kept for this run only";
}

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
  std::optional<std::string> failure;
  {
    std::lock_guard lock(lock_);
    if (SameStoredValue(settings_->value(name), stored)) return;
    settings_->setValue(name, stored);
    failure = writeLocked(name);
  }
  if (failure) writeFailed_(*failure);
}

void SettingsDefaults::removeObject(const std::string& key) {
  const QString name = QString::fromStdString(key);
  std::optional<std::string> failure;
  {
    std::lock_guard lock(lock_);
    settings_->remove(name);
    failure = writeLocked(name);
  }
  if (failure) writeFailed_(*failure);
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
