#pragma once
// The in-process device simulator: a world of simulated HID devices of the maker, reached through
// the same hidapi function table and hot-plug seam as real hardware, and scripted by tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid/hid_api.h"
#include "platform/hotplug/hotplug_source.h"
#include "qyx/result.h"

namespace devsim {

inline constexpr uint16_t kVendorId = 0x0B05;
inline constexpr int kBusUsb = 1;        // hidapi's HID_API_BUS_USB
inline constexpr int kBusBluetooth = 2;  // hidapi's HID_API_BUS_BLUETOOTH

// What the device does with a top-level collection: commands written to a control collection are
// answered on the same node; injected input reports go to the event collection by default.
enum class Role { kControl, kEvent, kOther };

// One top-level collection as hidapi enumerates it. Collections with the same interface number
// share one hidraw node (one path): every open handle of that node sees every input report of it.
struct InterfaceSpec {
  Role role = Role::kOther;
  uint16_t usage_page = 0;
  uint16_t usage = 0;
  int interface_number = 0;
  bool numbered = false;  // numbered reports: hidapi delivers the report id in front
  int report_size = 64;   // data bytes of one input report, without a report id
};

// A keyboard or mouse paired to a receiver: what it answers behind the receiver's control
// interface (commands framed with its control report id) and the report id of its input reports.
struct PairedDeviceSetup {
  uint16_t product_id = 0;
  std::string serial;
  uint8_t control_report_id = 0;
  uint8_t event_report_id = 0;
  uint8_t status = 1;
  bool booster = false;
};

struct DeviceSpec {
  uint16_t vendor_id = kVendorId;
  uint16_t product_id = 0;
  uint16_t release_number = 0x0100;
  std::string serial;  // USB serial string, also what the serial queries answer
  std::string manufacturer = "VESK";
  std::string product;
  int bus_type = kBusUsb;
  uint8_t status = 1;    // byte 4 of the reply to 12 03
  bool booster = false;  // reply byte 4 to 7D 20: 1 with a booster, 2 without
  std::vector<InterfaceSpec> interfaces;
  // A receiver (when not empty): its control interface answers 01 A0 with the first two of these
  // and passes a command framed with a paired device's control report id to that device.
  std::vector<PairedDeviceSetup> paired;
};

// Layouts the USB transport expects: boot keyboard/mouse, consumer control (page 0x0C usage 1),
// then the vendor event collection (numbered) and control collection (unnumbered), each on its
// own node. With `shared_node` the event and control collections sit on one node.
DeviceSpec UsbKeyboard(uint16_t pid, std::string serial, bool shared_node = false);
DeviceSpec UsbMouse(uint16_t pid, std::string serial, bool shared_node = false);
// A multi-device receiver (6862): consumer control, then the shared event interface 0xFFC0 and
// control interface 0xFF00, both numbered, each on its own node.
DeviceSpec Receiver(uint16_t pid, std::string serial, std::vector<PairedDeviceSetup> paired);
// A keyboard's own receiver (6789): the keyboard layout, unframed; the status query answers 255
// (the keyboard is not connected to it) unless told otherwise.
DeviceSpec KeyboardReceiver(uint16_t pid, std::string serial);

// A scripted answer to every command whose written bytes begin with `prefix` (bytes exactly as
// passed to hid_write, report id included). Rules are tried in the order they were added; a rule
// with `times` left at 0 no longer matches (-1: forever).
struct Rule {
  enum class Action {
    kReply,       // deliver `reply` exactly as given (no padding)
    kFfAa,        // deliver FF AA, zero-filled to the node's report length
    kSilence,     // deliver nothing: the read times out
    kDelay,       // deliver `reply` (or the default answer when empty) after `delay`
    kWriteError,  // hid_write fails with -1 and hid_error gives `error_text`; nothing is delivered
    kBusy,        // deliver `busy_count` FF AA replies, then `reply` (or the default answer)
  };
  std::vector<uint8_t> prefix;
  Action action = Action::kReply;
  std::vector<uint8_t> reply;
  std::chrono::milliseconds delay{0};
  int times = -1;
  std::string error_text;
  int busy_count = 0;
};

struct WriteRecord {
  std::string path;
  std::vector<uint8_t> data;  // exact bytes passed to hid_write
  int64_t monotonic_ns = 0;   // CLOCK_MONOTONIC
};

// One plugged device as the control API lists it.
struct PluggedDevice {
  std::string id;
  DeviceSpec layout;
  std::vector<platform::hotplug::HidInterface> interfaces;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The world behind Api() and HotplugSource(); hidapi's C-style entry points reach it here.
  static World& Instance();

  // Plugs a device and returns its id ("dev1", ...); its nodes get paths "sim:<id>:<interface>".
  std::string Plug(DeviceSpec layout);
  // Unplugs: blocked and later reads on its handles return -1. Unknown id: an error.
  qyx::Status Unplug(const std::string& id);
  std::vector<PluggedDevice> Devices() const;

  qyx::Status AddRule(const std::string& id, Rule rule);
  qyx::Status ClearRules(const std::string& id);

  // Queues an input report, exactly as hidapi will deliver it (report id first on numbered
  // nodes), on the node of the collection with `usage_page`, or of the event collection when 0.
  qyx::Status Inject(const std::string& id, std::vector<uint8_t> report, uint16_t usage_page = 0);

  std::vector<WriteRecord> Writes() const;
  void ClearWrites();

  // hid_init returns `rc` from now on (0 restores success).
  void FailInit(int rc);
  // hid_open_path of `path` returns NULL from now on; an empty path clears the list.
  void FailOpen(const std::string& path);

  // Unplugs everything, forgets rules, writes and injected failures.
  void Reset();

  // The hidapi table bound to Instance().
  static const platform::hid::HidApi& Api();
  // A hot-plug source of this world: reports present interfaces, then plugs and unplugs.
  std::unique_ptr<platform::hotplug::Source> HotplugSource();

  // Entry points behind Api(), usable on any World (the devsim daemon serves one through them).
  int HidInit();
  hid_device_info* HidEnumerate(unsigned short vendor_id, unsigned short product_id);
  static void HidFreeEnumeration(hid_device_info* devs);
  hid_device* HidOpenPath(const char* path);
  int HidWrite(hid_device* dev, const unsigned char* data, size_t length);
  int HidReadTimeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds);
  void HidClose(hid_device* dev);
  // Ends a read blocked on dev with 0, or makes its next read return 0 at once.
  void HidWake(hid_device* dev);
  // A descriptor that becomes readable whenever a read on dev may find something new (a report,
  // a wake, its close, its device's unplugging), for a caller that waits on it beside other
  // descriptors and then reads with time-out 0; it stays readable until drained
  // (DrainReadable). -1 for a handle that is not open. It lives as long as the handle.
  int HidReadableFd(hid_device* dev);
  static void DrainReadable(int fd);
  const wchar_t* HidError(hid_device* dev);
  int HidManufacturer(hid_device* dev, wchar_t* string, size_t maxlen);
  int HidProduct(hid_device* dev, wchar_t* string, size_t maxlen);
  int HidSerial(hid_device* dev, wchar_t* string, size_t maxlen);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace devsim
