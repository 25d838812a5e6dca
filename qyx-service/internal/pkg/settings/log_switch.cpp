/*
 * Turns two notifications into changes of the log level, made both in the running process and in
 * the stored configuration. The two observers are created as a pair on the event centre, and their
 * callbacks run the extern "C" handlers at the end. Whoever holds the returned tokens keeps the
 * observation alive; RegisterNotifications does this by parking its own thread until a stop is
 * requested.
 */
#include "qyx-service/internal/pkg/settings/log_switch.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "qyx-service/utils/event_center.h"
#include "qyx/config.h"
#include "qyx/logger.h"

namespace qyx::settings {

namespace {

// Straight to standard error, past the logger (so it shows while logging is disabled).
void WriteDated(const char* text) {
  const std::string line = DatedLine(std::time(nullptr), text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string DatedLine(std::time_t t, const std::string& text) {
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads that log at the same time do not share a
  // buffer.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(stamp) + " " + text + "\n";
}

qyx::Result<std::vector<platform::notify::Observer>> AddLogSwitchObservers(platform::notify::Center& center) {
  std::vector<platform::notify::Observer> observers;
  auto enable = center.observe(kLogEnable, [](const std::string&, const platform::notify::UserInfo&) {
    handleLogEnable();
  });
  if (!enable.ok()) return qyx::Error{enable.error()};
  observers.push_back(std::move(enable.value()));
  auto disable = center.observe(kLogDisable, [](const std::string&, const platform::notify::UserInfo&) {
    handleLogDisable();
  });
  // Returning here destroys the vector with the first token in it, so the caller gets both
  // observers or neither.
  if (!disable.ok()) return qyx::Error{disable.error()};
  observers.push_back(std::move(disable.value()));
  return observers;
}

std::vector<platform::notify::Observer> ObserveLogSwitch() {
  std::vector<platform::notify::Observer> observers;
  if (auto center = utils::EventCenter()) {
    auto added = AddLogSwitchObservers(*center);
    if (added.ok()) {
      observers = std::move(added.value());
    } else {
      QLOG_ERROR("Failed to observe the log switch: %s", added.error().c_str());
    }
  }
  return observers;
}

void RegisterNotifications(std::stop_token stop) {
  const std::vector<platform::notify::Observer> observers = ObserveLogSwitch();
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is never true, so a spurious wake-up goes back to waiting and only the stop
  // request ends the wait. The observers are released on return.
  wake.wait(lock, stop, [] { return false; });
}

}  // namespace qyx::settings

extern "C" void handleLogEnable() {
  qyx::log::SetGlobalLevel(qyx::log::Level::Debug);
  qyx::config::SetConfigLogLevel(6);
  qyx::settings::WriteDated("=== Handle Log enable ===");
}

extern "C" void handleLogDisable() {
  qyx::settings::WriteDated("=== Handle Log disable ===");
  qyx::log::SetGlobalLevel(qyx::log::Level::Disabled);
  qyx::config::SetConfigLogLevel(0);
}
