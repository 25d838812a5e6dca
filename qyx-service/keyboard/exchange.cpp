#include "qyx-service/keyboard/exchange.h"

#include <mutex>

#include "qyx-service/service/registry.h"

namespace qyx::keyboard {

namespace {
std::mutex g_keyboard_lock;
}

std::optional<std::vector<uint8_t>> sendCommandWithBlockLock(const std::string& product_id,
                                                             const std::string& serial_number,
                                                             const std::vector<uint8_t>& report) {
  std::lock_guard lock(g_keyboard_lock);
  auto reply = qyx::service::DefaultRegistry().SendCommand(product_id, serial_number, report);
  if (!reply || (reply->size() >= 2 && (*reply)[0] == 0xFF && (*reply)[1] == 0xAA)) return std::nullopt;
  return reply;
}

}  // namespace qyx::keyboard
