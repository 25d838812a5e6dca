/*
 * Answers the simulator's Bluetooth commands by keeping two things in step: a HID node in the
 * world and a peripheral in the fake BlueZ. Handle first deals with the commands that need no
 * existing device, then looks up the peripheral by world id and runs the per-device commands on
 * it. A nullopt result means the command is left to someone else, while an error reply means it
 * was recognised and refused. The mutex covers only the id map, so calls into the world and BlueZ
 * run without it.
 */
#include "bluez_control.h"

#include "text.h"

namespace devsim {
namespace {

using protocol::Fail;
using protocol::json;
using protocol::Ok;

constexpr uint16_t kConsumerPage = 0x0C;

// What hot-plug sees of a Bluetooth product: its consumer-control collection on a Bluetooth node.
DeviceSpec BluetoothNode(uint16_t product_id, const std::string& serial) {
  DeviceSpec setup;
  setup.product_id = product_id;
  setup.serial = serial;
  setup.bus_type = kBusBluetooth;
  setup.interfaces = {InterfaceSpec{Role::kOther, kConsumerPage, 1, 0, true, 64}};
  return setup;
}

}  // namespace

// Order matters here: bluez_address, bt_power and plug carry no id, so they must be answered
// before the id check below.
std::optional<json> BluetoothControl::Handle(const std::string& cmd, const json& req) {
  if (cmd == "bluez_address") {
    json out = Ok();
    out["address"] = bluez_.address();
    return out;
  }
  if (cmd == "bt_power") {
    if (!req.contains("powered") || !req["powered"].is_boolean()) return Fail("\"powered\" must be true or false");
    bluez_.SetPowered(req["powered"].get<bool>());
    return Ok();
  }
  if (cmd == "plug") {
    // Other presets, or a plug with none, are not Bluetooth and pass through untouched.
    if (!req.contains("preset") || req["preset"] != "bt_keyboard") return std::nullopt;
    auto pid = protocol::IntField(req, "pid");
    if (!pid || *pid < 0 || *pid > 0xFFFF) return Fail("\"pid\" must fit 16 bits");
    if (!req.contains("serial") || !req["serial"].is_string()) return Fail("missing \"serial\"");
    if (!req.contains("name") || !req["name"].is_string()) return Fail("missing \"name\" (the peripheral's name)");
    BluetoothPeripheralSetup setup;
    setup.product_id = static_cast<uint16_t>(*pid);
    setup.serial = req["serial"].get<std::string>();
    setup.name = req["name"].get<std::string>();
    // The peripheral is there before the node appears, as the system connects it first.
    const std::string peripheral = bluez_.Add(setup);
    const std::string id = world_.Plug(BluetoothNode(setup.product_id, setup.serial));
    {
      std::lock_guard lock(mutex_);
      peripherals_[id] = peripheral;
    }
    json out = Ok();
    out["id"] = id;
    out["identifier"] = bluez_.PathOf(peripheral);
    return out;
  }
  // The rfind call with position 0 is a prefix test. A "bt_" command can only belong here, so a
  // missing or unknown id is an error; "rule", "inject" or "unplug" may concern a USB device, so
  // they return nullopt.
  if (!req.contains("id") || !req["id"].is_string()) {
    return cmd.rfind("bt_", 0) == 0 ? std::optional<json>(Fail("missing \"id\"")) : std::nullopt;
  }
  const std::string id = req["id"].get<std::string>();
  std::string peripheral;
  {
    // The id is copied out so the lock is released before any BlueZ or world call.
    std::lock_guard lock(mutex_);
    auto it = peripherals_.find(id);
    if (it != peripherals_.end()) peripheral = it->second;
  }
  if (peripheral.empty()) {
    return cmd.rfind("bt_", 0) == 0 ? std::optional<json>(Fail("no Bluetooth device " + id)) : std::nullopt;
  }
  auto result = [](const qyx::Status& s) { return s.ok() ? Ok() : Fail(s.error()); };
  if (cmd == "unplug") {
    // The reply reports the world's result; the peripheral and the map entry go even if that
    // unplug failed.
    auto status = world_.Unplug(id);
    (void)bluez_.Remove(peripheral);
    std::lock_guard lock(mutex_);
    peripherals_.erase(id);
    return result(status);
  }
  // For a Bluetooth device the rule goes to the peripheral, not to its world node.
  if (cmd == "rule") {
    auto rule = protocol::RuleFromJson(req);
    return rule ? result(bluez_.AddRule(peripheral, std::move(*rule))) : Fail(rule.error());
  }
  if (cmd == "inject" || cmd == "bt_notify") {
    if (!req.contains("data") || !req["data"].is_string()) return Fail("missing \"data\"");
    auto data = FromHex(req["data"].get<std::string>());
    if (!data) return Fail("\"data\" must be hex bytes");
    return result(bluez_.Notify(peripheral, *data));
  }
  if (cmd == "bt_disconnect") return result(bluez_.Disconnect(peripheral));
  if (cmd == "bt_connect") return result(bluez_.Connect(peripheral));
  if (cmd == "bt_writes") {
    json list = json::array();
    // Keeps only the entries of this peripheral; with none, the reply is still ok with an empty
    // list.
    for (const auto& w : bluez_.Writes()) {
      if (w.path == peripheral) list.push_back({{"data", ToHex(w.data)}, {"t_ns", w.monotonic_ns}});
    }
    json out = Ok();
    out["writes"] = list;
    return out;
  }
  return cmd.rfind("bt_", 0) == 0 ? std::optional<json>(Fail("unknown command: " + cmd)) : std::nullopt;
}

}  // namespace devsim
