/*
 * Sends the mouse's reports through one LockedExchange shared by the whole process, so key
 * assignments and the power ticker's default exchange go through the same object and its lock.
 */
#include "qyx-service/mouse/exchange.h"

#include "qyx-service/service/locked_exchange.h"

namespace qyx::mouse {

namespace {
service::LockedExchange g_mouse_exchange;
}

std::optional<std::vector<uint8_t>> sendCommandWithBlockLock(const std::string& product_id,
                                                             const std::string& serial_number,
                                                             const std::vector<uint8_t>& report) {
  return g_mouse_exchange.Send(product_id, serial_number, report);
}

}  // namespace qyx::mouse
