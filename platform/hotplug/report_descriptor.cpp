#include "platform/hotplug/report_descriptor.h"

namespace platform::hotplug {
namespace {

// Item tags (type and tag bits of the prefix byte, size bits masked off).
constexpr uint8_t kItemUsagePage = 0x04;   // global
constexpr uint8_t kItemPush = 0xA4;        // global
constexpr uint8_t kItemPop = 0xB4;         // global
constexpr uint8_t kItemUsage = 0x08;       // local
constexpr uint8_t kItemCollection = 0xA0;  // main
constexpr uint8_t kItemEndCollection = 0xC0;
constexpr uint8_t kItemTypeMain = 0x00;
constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr uint32_t kCollectionApplication = 0x01;

uint32_t ReadLittleEndian(std::span<const uint8_t> bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return v;
}

}  // namespace

std::vector<UsagePair> ApplicationCollections(std::span<const uint8_t> descriptor) {
  std::vector<UsagePair> out;
  uint16_t usage_page = 0;
  std::vector<uint16_t> page_stack;
  // Local state: the first usage since the last main item. A short usage takes the usage page
  // in effect at the main item, as the kernel reads it, even when the page comes after it.
  bool have_first_usage = false;
  uint32_t first_usage = 0;
  bool first_usage_extended = false;
  int depth = 0;
  size_t i = 0;
  while (i < descriptor.size()) {
    const uint8_t prefix = descriptor[i];
    if (prefix == kLongItemPrefix) {
      if (i + 1 >= descriptor.size()) break;
      const size_t len = descriptor[i + 1];
      i += 3 + len;
      continue;
    }
    static constexpr size_t kSizes[4] = {0, 1, 2, 4};
    const size_t size = kSizes[prefix & 0x03];
    if (i + 1 + size > descriptor.size()) break;
    const uint32_t data = ReadLittleEndian(descriptor.subspan(i + 1, size));
    const uint8_t tag = prefix & 0xFC;
    switch (tag) {
      case kItemUsagePage:
        usage_page = static_cast<uint16_t>(data);
        break;
      case kItemPush:
        page_stack.push_back(usage_page);
        break;
      case kItemPop:
        if (!page_stack.empty()) {
          usage_page = page_stack.back();
          page_stack.pop_back();
        }
        break;
      case kItemUsage:
        if (!have_first_usage) {
          have_first_usage = true;
          first_usage = data;
          first_usage_extended = size == 4;
        }
        break;
      case kItemCollection:
        if (depth == 0 && data == kCollectionApplication && have_first_usage) {
          const uint16_t page = first_usage_extended ? static_cast<uint16_t>(first_usage >> 16) : usage_page;
          out.push_back({page, static_cast<uint16_t>(first_usage & 0xFFFF)});
        }
        ++depth;
        break;
      case kItemEndCollection:
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
    // Local items (usages) belong to the next main item only.
    if ((prefix & 0x0C) == kItemTypeMain) have_first_usage = false;
    i += 1 + size;
  }
  return out;
}

int HidapiBusType(uint32_t kernel_bus) {
  struct Row {
    uint32_t kernel;
    int hidapi;
  };
  static constexpr Row kBuses[] = {{0x03, 1}, {0x05, 2}};
  for (const auto& row : kBuses)
    if (row.kernel == kernel_bus) return row.hidapi;
  return 0;
}

std::optional<HidInterface> MatchHidraw(const HidrawProperties& props) {
  const auto id = ParseHidId(props.hid_id);
  if (!id || id->vendor_id != kVeskVendorId) return std::nullopt;
  const auto collections = ApplicationCollections(props.report_descriptor);
  bool consumer = false;
  for (const auto& c : collections)
    if (c == UsagePair{kConsumerUsagePage, kConsumerControlUsage}) consumer = true;
  if (!consumer) return std::nullopt;
  HidInterface iface;
  iface.path = props.devnode;
  iface.vendor_id = id->vendor_id;
  iface.product_id = id->product_id;
  iface.serial_number = props.hid_uniq;
  // The usage that made the interface ours, as hidapi lists one entry per collection.
  iface.usage_page = kConsumerUsagePage;
  iface.usage = kConsumerControlUsage;
  iface.interface_number = props.interface_number;
  iface.bus_type = HidapiBusType(id->bus);
  return iface;
}

}  // namespace platform::hotplug
