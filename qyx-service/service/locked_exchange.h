#pragma once
// One device family's report exchanges, one at a time: a report to the device registered under a
// product id and serial number, under this object's lock, and the device's reply; nothing when
// there is none or it begins 0xFF 0xAA (the device's failure answer). The keyboard and the mouse
// packages each own one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qyx-service/service/fifo_mutex.h"

namespace qyx::service {

class LockedExchange {
 public:
  std::optional<std::vector<uint8_t>> Send(const std::string& product_id,
                                           const std::string& serial_number,
                                           const std::vector<uint8_t>& report);

 private:
  FifoMutex exchange_mutex_;  // held for one whole exchange; taken in the order it was asked for
};

}  // namespace qyx::service
