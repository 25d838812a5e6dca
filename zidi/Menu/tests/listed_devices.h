#pragma once
// The device list a test's DevicePowerManager fetches, set by the test.
#include <mutex>
#include <stop_token>
#include <vector>

#include "SharedLibrary/Model/Device.h"
#include "zidi/Model/DevicePowerManager.h"

namespace zidi::testing {

class ListedDevices {
 public:
  void set(std::vector<vesk::shared::Device> list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
  }
  DevicePowerManager::Fetch fetch() {
    return [this](std::stop_token) {
      std::lock_guard lock(mutex_);
      return list_;
    };
  }

 private:
  std::mutex mutex_;  // guards list_
  std::vector<vesk::shared::Device> list_;
};

}  // namespace zidi::testing
