#pragma once
// A fake org.bluez on a D-Bus bus of our own: one powered adapter and the maker's Bluetooth LE
// peripherals with service FFF0 (FFF1 write, FFF2 read, FFF4 notify). A write to FFF1 is answered
// like the simulated USB devices answer (status, serial and booster queries, echo otherwise, or a
// rule); the answer becomes FFF2's value. Notifications and disconnections are scripted.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "devsim/world.h"
#include "qyx/result.h"

namespace devsim {

// A property value as the fake puts it on the bus: b, i, u, s, ay, as or o.
struct ObjectPathText {
  std::string path;
};
using BusValue = std::variant<bool, int32_t, uint32_t, std::string, std::vector<uint8_t>, std::vector<std::string>,
                              ObjectPathText>;

struct BluetoothPeripheralSetup {
  uint16_t product_id = 0;
  std::string name;    // the peripheral's name (the transport matches the catalogue name)
  std::string serial;  // what the serial-number queries answer
  uint8_t status = 1;
  bool booster = false;
  bool offers_service = true;  // lists FFF0 and has the GATT service
};

class FakeBluez {
 public:
  // Connects to the bus at `address` and takes the name org.bluez there.
  static qyx::Result<std::unique_ptr<FakeBluez>> Start(const std::string& address);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // A connected peripheral; answers its id ("bt1", ...).
  std::string Add(const BluetoothPeripheralSetup& setup);
  // The peripheral's Device1 object path (the central's identifier for it).
  std::string PathOf(const std::string& id) const;
  // The link drops: Connected (and ServicesResolved) turn false.
  qyx::Status Disconnect(const std::string& id);
  // The link comes back: Connected turns true, then ServicesResolved.
  qyx::Status Connect(const std::string& id);
  // The device object goes away (InterfacesRemoved).
  qyx::Status Remove(const std::string& id);
  // FFF4's value changes (PropertiesChanged), as a notification does.
  qyx::Status Notify(const std::string& id, const std::vector<uint8_t>& value);
  void SetPowered(bool powered);

  // Rules as the USB devices take them, matched on the 20 bytes written: kReply sets FFF2's value
  // to `reply`, kFfAa to FF AA, kSilence leaves the previous value, kWriteError fails WriteValue.
  qyx::Status AddRule(const std::string& id, Rule rule);
  // Replaces one property of one of the peripheral's objects ("device", "service", "fff1",
  // "fff2", "fff4") with any value, for hostile-peer tests. ReadValue of "fff2" answers the
  // "Value" property as it stands when it is not a byte array.
  qyx::Status SetRawProperty(const std::string& id, const std::string& object, const std::string& name,
                             BusValue value);
  // Emits PropertiesChanged with any set of values on one of the peripheral's objects.
  qyx::Status EmitRawChange(const std::string& id, const std::string& object, const std::string& interface,
                            const std::string& name, BusValue value);

  // Every WriteValue to FFF1 (path = the peripheral's id).
  std::vector<WriteRecord> Writes() const;
  void ClearWrites();
  // Removes every peripheral and rule.
  void Reset();

  const std::string& address() const;

  struct State;

 private:
  explicit FakeBluez(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace devsim
