#pragma once
// The devsim daemon's Bluetooth commands: a Bluetooth product is one HID node in the world (what
// hot-plug sees, bus type Bluetooth) plus one peripheral of the fake BlueZ (what the transport
// talks to), both under the world's device id.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "devsim/bluez.h"
#include "devsim/world.h"
#include "protocol.h"

namespace devsim {

class BluetoothControl {
 public:
  BluetoothControl(World& world, FakeBluez& bluez) : world_(world), bluez_(bluez) {}

  // The answer to a Bluetooth command, or nullopt when `req` is not one (or names no Bluetooth
  // device: "rule" and "unplug" of USB devices go on to the world).
  std::optional<protocol::json> Handle(const std::string& cmd, const protocol::json& req);

 private:
  World& world_;
  FakeBluez& bluez_;
  std::mutex mutex_;  // guards peripherals_
  std::map<std::string, std::string> peripherals_;  // world id → peripheral id
};

}  // namespace devsim
