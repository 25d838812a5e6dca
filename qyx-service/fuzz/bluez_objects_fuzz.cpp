// libFuzzer target for the reader of org.bluez payloads: object trees and property sets of every
// shape a peer can send (wrong types, nesting, long values), built from the input bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qyx-service/service/bluez_objects.h"

namespace {

using namespace qyx::service::bluetooth::bluez;

// Hands out the fuzz input byte by byte. Past the end Byte() returns 0 instead of failing, so the
// builders below need no length checks and the same input builds the same objects.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool Done() const { return at_ >= size_; }
  // The bus carries only valid UTF-8 texts: printable ASCII stands for all of them.
  std::string Text() {
    const size_t n = Byte();
    std::string out;
    // The remainder keeps each character within 0x20 to 0x7E: byte 200 gives 200 % 95 = 10, so
    // 0x2A, '*'. A length larger than the remaining input just yields a shorter text.
    for (size_t i = 0; i < n && !Done(); ++i) out.push_back(static_cast<char>(0x20 + Byte() % 95));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The sizes of these three tables are repeated as plain numbers in the remainders below (5, 5 and
// 9). Change both together: too large a remainder reads past the table, too small a one leaves
// entries unused.
const char* const kPaths[] = {"/org/bluez/hci0", "/org/bluez/hci0/dev_A", "/org/bluez/hci0/dev_A/service0010",
                              "/org/bluez/hci0/dev_A/service0010/char0011", "/"};
const char* const kInterfaces[] = {kAdapterInterface, kDeviceInterface, kServiceInterface, kCharacteristicInterface,
                                   "org.example.Other"};
const char* const kNames[] = {"Powered", "Name",    "Connected", "ServicesResolved", "UUIDs",
                              "Device",  "Service", "UUID",      "Value"};

// One byte picks the type of the value. Exhausted input reads as 0 and so picks the bool, which
// ends any recursion.
sdbus::Variant AnyValue(Input& in, int depth) {
  switch (in.Byte() % 9) {
    case 0:
      return sdbus::Variant(static_cast<bool>(in.Byte() & 1));
    case 1:
      return sdbus::Variant(static_cast<int32_t>(in.Byte()));
    case 2:
      return sdbus::Variant(in.Text());
    case 3: {
      // The length byte is scaled by 8, so two input bytes make a value of up to 255 * 8 = 2040
      // equal bytes.
      std::vector<uint8_t> bytes(static_cast<size_t>(in.Byte()) * 8, in.Byte());
      return sdbus::Variant(bytes);
    }
    case 4: {
      std::vector<std::string> list;
      for (int n = in.Byte() % 8; n > 0; --n) list.push_back(in.Text());
      return sdbus::Variant(list);
    }
    case 5:
      return sdbus::Variant(sdbus::ObjectPath(kPaths[in.Byte() % 5]));
    case 6:
      return sdbus::Variant(static_cast<double>(in.Byte()));
    case 7:
      // The depth limit bounds the recursion however many bytes pick this case: calls run at
      // depths 0 to 4, and the last returns an empty string.
      return depth < 4 ? sdbus::Variant(AnyValue(in, depth + 1)) : sdbus::Variant(std::string());
    default:
      return sdbus::Variant(std::map<std::string, sdbus::Variant>{{in.Text(), sdbus::Variant(in.Byte())}});
  }
}

Properties AnyProperties(Input& in) {
  Properties properties;
  // The right side of an assignment is evaluated first, so a value's bytes come before the byte
  // that picks its name. A repeated name replaces the earlier value.
  for (int n = in.Byte() % 6; n > 0 && !in.Done(); --n) properties[kNames[in.Byte() % 9]] = AnyValue(in, 0);
  return properties;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  ManagedObjects objects;
  for (int n = in.Byte() % 8; n > 0 && !in.Done(); --n) {
    // A path drawn twice adds to the same object, and one that draws no interfaces stays in the
    // tree with an empty set.
    Interfaces& interfaces = objects[sdbus::ObjectPath(kPaths[in.Byte() % 5])];
    for (int m = in.Byte() % 3; m > 0; --m) interfaces[kInterfaces[in.Byte() % 5]] = AnyProperties(in);
  }
  const Tree tree = DecodeManagedObjects(objects);
  Device device;
  ApplyDeviceProperties(device, AnyProperties(in));
  const Properties changed = AnyProperties(in);
  auto value = ValueProperty(changed);
  // The properties the reader hands on must respect its own limits whatever the peer sent; a trap
  // makes libFuzzer report and keep the input that broke one.
  if (value && value->size() > kMaxValueBytes) __builtin_trap();
  if (device.uuids.size() > kMaxUUIDs) __builtin_trap();
  (void)tree;
  return 0;
}
