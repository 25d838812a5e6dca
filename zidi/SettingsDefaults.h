#pragma once
// The application's user defaults in QSettings (INI) at
// $XDG_CONFIG_HOME/vesk/com.vesk.fdgearmac.conf: the gate's keys and the hardware monitor's
// ("CPU_hyperhreading"). Readable from any thread (the monitor samples on its own); every change
// is written to disk at once, so a relaunched process reads what this one stored; a value set
// again unchanged writes nothing. A change the file did not take is kept for this run and told
// to the write-failure report (by default the application's log) with QSettings' status.
#include <QSettings>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zidi/HardwareInfo/Kit/Store.h"
#include "qyx/result.h"

namespace zidi {

// $XDG_CONFIG_HOME/vesk/<id>.conf ($HOME/.config when XDG_CONFIG_HOME is unset or not absolute).
qyx::Result<std::string> SettingsPath(const std::string& id);

class SettingsDefaults final : public Defaults {
 public:
  // One line naming the file, QSettings' status and the key.
  using WriteFailureReport = std::function<void(const std::string& line)>;

  explicit SettingsDefaults(const std::string& path, WriteFailureReport writeFailed = {});

  std::optional<DefaultsValue> object(const std::string& key) const override;
  void setObject(const std::string& key, DefaultsValue value) override;
  void removeObject(const std::string& key) override;
  std::vector<std::string> keys() const override;
  void sync();

 private:
  // Writes the pending change of `key`; the report's line when the file did not take it.
  std::optional<std::string> writeLocked(const QString& key);

  mutable std::mutex lock_;  // guards settings_
  std::unique_ptr<QSettings> settings_;
  WriteFailureReport writeFailed_;
};

}  // namespace zidi
