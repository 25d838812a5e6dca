#pragma once
// The battery state of one device as its record holds it and its row reads it.
#include <cstdint>

namespace zidi {

struct PowerState {
  std::int64_t power = -1;  // percentage; negative until the framework reported one
  std::int64_t levels = 5;  // number of battery stages
  bool isAlive = true;
  bool isCharging = false;
  bool isLowBattery = false;
  bool isConsumption = false;
};

}  // namespace zidi
