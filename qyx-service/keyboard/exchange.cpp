/*
 * Passes each report to one LockedExchange shared by all callers in the process and returns its
 * answer unchanged.
 */
#include "qyx-service/keyboard/exchange.h"

#include "qyx-service/service/locked_exchange.h"

namespace qyx::keyboard {

namespace {
// Must stay a single instance, since callers exclude each other only through the same object.
service::LockedExchange g_keyboard_exchange;
}

std::optional<std::vector<uint8_t>> sendCommandWithBlockLock(const std::string& product_id,
                                                             const std::string& serial_number,
                                                             const std::vector<uint8_t>& report) {
  return g_keyboard_exchange.Send(product_id, serial_number, report);
}

}  // namespace qyx::keyboard
