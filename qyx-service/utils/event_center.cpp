/*
 * Keeps the process's shared notification centre behind a mutex and creates it while holding the
 * lock, so callers arriving together get the same one.
 */
#include "qyx-service/utils/event_center.h"

#include <mutex>

#include "qyx/logger.h"

namespace qyx::utils {

namespace {
std::mutex g_mutex;  // guards g_center
std::shared_ptr<platform::notify::Center> g_center;
}  // namespace

std::shared_ptr<platform::notify::Center> EventCenter() {
  std::lock_guard lock(g_mutex);
  if (!g_center) {
    auto created = platform::notify::DistributedCenter::Create();
    if (!created.ok()) {
      QLOG_ERROR("Failed to connect to the session bus: %s", created.error().c_str());
      // Nothing is stored on failure, so the next call tries again.
      return nullptr;
    }
    g_center = std::move(created.value());
  }
  return g_center;
}

void SetEventCenter(std::shared_ptr<platform::notify::Center> center) {
  std::lock_guard lock(g_mutex);
  g_center = std::move(center);
}

}  // namespace qyx::utils
