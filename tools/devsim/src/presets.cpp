/*
 * Builds ready-made device descriptions for the simulator: keyboard, mouse and two kinds of
 * receiver. Keyboard, mouse and keyboard receiver share one layout and differ in a small table of
 * pages and names, while the general receiver has its own layout and carries a list of paired
 * devices.
 */
#include "devsim/world.h"

namespace devsim {
namespace {

struct VendorPages {
  uint16_t boot_usage;  // usage on the generic desktop page: 6 keyboard, 2 mouse
  uint16_t event_page;
  uint16_t control_page;
  const char* product;
};

constexpr VendorPages kKeyboard{0x06, 0xFFC0, 0xFF00, "VESK Gaming Keyboard"};
constexpr VendorPages kMouse{0x02, 0xFFC1, 0xFF01, "VESK Gaming Mouse"};

DeviceSpec UsbDevice(const VendorPages& pages, uint16_t pid, std::string serial, bool shared_node) {
  DeviceSpec layout;
  layout.product_id = pid;
  layout.serial = std::move(serial);
  layout.product = pages.product;
  // With shared_node, control joins the event collection on interface 2; otherwise it has
  // interface 3 to itself.
  const int control_iface = shared_node ? 2 : 3;
  // Each row gives role, usage page, usage, interface number, whether reports are numbered, and
  // report size.
  layout.interfaces = {
      {Role::kOther, 0x0001, pages.boot_usage, 0, false, 8},
      {Role::kOther, 0x000C, 0x0001, 1, true, 8},
      {Role::kEvent, pages.event_page, 0x0001, 2, true, 64},
      {Role::kControl, pages.control_page, 0x0001, control_iface, false, 64},
  };
  return layout;
}

}  // namespace

DeviceSpec UsbKeyboard(uint16_t pid, std::string serial, bool shared_node) {
  return UsbDevice(kKeyboard, pid, std::move(serial), shared_node);
}

DeviceSpec UsbMouse(uint16_t pid, std::string serial, bool shared_node) {
  return UsbDevice(kMouse, pid, std::move(serial), shared_node);
}

DeviceSpec Receiver(uint16_t pid, std::string serial, std::vector<PairedDeviceSetup> paired) {
  DeviceSpec layout;
  layout.product_id = pid;
  layout.serial = std::move(serial);
  layout.product = "VESK Receiver";
  layout.interfaces = {
      {Role::kOther, 0x000C, 0x0001, 0, true, 8},
      {Role::kEvent, 0xFFC0, 0x0001, 1, true, 64},
      {Role::kControl, 0xFF00, 0x0001, 2, true, 64},
  };
  layout.paired = std::move(paired);
  return layout;
}

DeviceSpec KeyboardReceiver(uint16_t pid, std::string serial) {
  // Same collections as the keyboard with a separate control interface; only the product text and
  // status differ.
  DeviceSpec layout = UsbDevice(kKeyboard, pid, std::move(serial), false);
  layout.product = "VESK Keyboard Receiver";
  layout.status = 255;
  return layout;
}

}  // namespace devsim
