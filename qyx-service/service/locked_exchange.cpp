/*
 * Serialises one device family's exchanges by holding this object's mutex around
 * DefaultRegistry().SendCommand, which takes the registry and command locks inside it, so a caller
 * must not already hold the registry lock.
 */
#include "qyx-service/service/locked_exchange.h"

#include "qyx-service/service/registry.h"

namespace qyx::service {

std::optional<std::vector<uint8_t>> LockedExchange::Send(const std::string& product_id,
                                                         const std::string& serial_number,
                                                         const std::vector<uint8_t>& report) {
  std::lock_guard lock(exchange_mutex_);
  auto reply = DefaultRegistry().SendCommand(product_id, serial_number, report);
  if (!reply || (reply->size() >= 2 && (*reply)[0] == 0xFF && (*reply)[1] == 0xAA)) {
    return std::nullopt;
  }
  return reply;
}

}  // namespace qyx::service
