// Built once per library flavour; the flavour's compile definition comes with the library.
#include "qyx/catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace qyx::catalogue {
namespace {

#if defined(QYX_FLAVOUR_MOUSE_SDK)
#define CATALOGUE CatalogueMouseSdk
// The twelve products that ProductRowsCarryKindModelAndParam checks in every flavour, plus 7204,
// 6862 and 6976, make 15; 6863 has no row here.
constexpr size_t kSupportedRows = 15;
constexpr size_t kProductRows = 13;
#elif defined(QYX_FLAVOUR_ADDON)
#define CATALOGUE CatalogueAddon
// With 7204, 6863 and 6976 absent, the twelve products and 6862 make 13.
constexpr size_t kSupportedRows = 13;
constexpr size_t kProductRows = 12;
#elif defined(QYX_FLAVOUR_KEYBOARD_SDK)
#define CATALOGUE CatalogueKeyboardSdk
constexpr size_t kSupportedRows = 16;
constexpr size_t kProductRows = 13;
#else
#define CATALOGUE CatalogueService
constexpr size_t kSupportedRows = 16;
constexpr size_t kProductRows = 13;
#endif

// The preprocessor expands CATALOGUE before gtest turns it into a name, so the suite is reported
// as, say, CatalogueAddon and the results of the flavours stay apart.
TEST(CATALOGUE, TablesHoldTheFlavoursRows) {
  EXPECT_EQ(SupportedDevices().size(), kSupportedRows);
  EXPECT_EQ(DeviceKindList().size(), kProductRows);
  EXPECT_EQ(DeviceKindListByStrPid().size(), kProductRows);
  EXPECT_EQ(VeskDeviceNames().size(), kProductRows);
  EXPECT_EQ(DeviceModelList().size(), kProductRows);
  EXPECT_EQ(DeviceParamByStrPid().size(), kProductRows - 3);  // the mouse rows have no parameter
  for (const auto& [pid, dev] : SupportedDevices().rows()) {
    EXPECT_EQ(dev.ProductID, pid);
    EXPECT_EQ(dev.VendorID, 0x0B05);
    EXPECT_FALSE(dev.Name.empty());
    // The bus type follows from the connection type, 2 for bluetooth and 1 for everything else, so
    // a new row must set the two together.
    EXPECT_EQ(dev.BusType, dev.ConnectionType == "bluetooth" ? 2 : 1) << pid;
  }
}

// Looks up each product by number and by its decimal text, so a kind changed in one of the paired
// tables needs the same change in the other.
TEST(CATALOGUE, ProductRowsCarryKindModelAndParam) {
  struct Row {
    uint16_t pid;
    const char* kind;
    const char* model;
    int64_t param;  // -1: no row
  } rows[] = {
      {6787, "2", "DEVICE_KQ20", 7}, {6789, "2", "DEVICE_KQ20", 7}, {6791, "2", "DEVICE_KQ20", 7},
      {6975, "2", "DEVICE_KQ30", 7}, {6978, "2", "DEVICE_KQ30", 7}, {6977, "2", "DEVICE_KQ30", 7},
      {6916, "2", "DEVICE_KR40", 3}, {6918, "2", "DEVICE_KR40", 3}, {6920, "2", "DEVICE_KR40", 3},
      {6802, "1", "DEVICE_MZ60", -1}, {6804, "1", "DEVICE_MZ60", -1}, {6806, "1", "DEVICE_MZ60", -1},
  };
  for (const auto& r : rows) {
    std::string text = std::to_string(r.pid);
    EXPECT_EQ(DeviceKindList().Get(r.pid).value, r.kind) << r.pid;
    EXPECT_EQ(DeviceKindListByStrPid().Get(text).value, r.kind) << r.pid;
    EXPECT_EQ(DeviceModelList().Get(r.pid).value, r.model) << r.pid;
    auto param = DeviceParamByStrPid().Get(text);
    EXPECT_EQ(param.found, r.param >= 0) << r.pid;
    if (param.found) {
      EXPECT_EQ(param.value, r.param) << r.pid;
    }
    EXPECT_EQ(SupportedDevices().Get(r.pid).value.Name, VeskDeviceNames().Get(r.pid).value);
  }
}

// The set drops repeats, so the 12 or 13 rows leave four names. 6787 and 6791 are both DEVICE_KQ20
// and share one, while 6975 is DEVICE_KQ30 and has another.
TEST(CATALOGUE, FourDisplayNamesSharedByModel) {
  std::set<std::string> names;
  for (const auto& [pid, name] : VeskDeviceNames().rows()) names.insert(name);
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(VeskDeviceNames().Get(6787).value, VeskDeviceNames().Get(6791).value);
  EXPECT_NE(VeskDeviceNames().Get(6787).value, VeskDeviceNames().Get(6975).value);
}

TEST(CATALOGUE, MissingKeysGiveEmptyValueAndNotFound) {
  auto kind = DeviceKindList().Get(6862);  // the receiver has no kind
  EXPECT_FALSE(kind.found);
  EXPECT_EQ(kind.value, "");
  // Text keys match character by character, with no number parsing: the first four spell 6787 with
  // one extra character and 0x1A83 is 6787 in hexadecimal, yet none is found.
  for (const char* text : {"06787", "+6787", " 6787", "6787 ", "", "0x1A83"}) {
    EXPECT_FALSE(DeviceKindListByStrPid().Get(std::string(text)).found) << text;
    EXPECT_FALSE(DeviceParamByStrPid().Get(std::string(text)).found) << text;
  }
  // Text keys may be given as literal, view or string.
  EXPECT_EQ(DeviceKindListByStrPid().Get("6802").value, "1");
  EXPECT_EQ(DeviceKindListByStrPid().Get(std::string_view("6787")).value, "2");
  auto dev = SupportedDevices().Get(1);
  EXPECT_FALSE(dev.found);
  // A missed lookup still hands back a value, the default-built device, so a caller must test
  // found to tell it from a row.
  EXPECT_EQ(dev.value, VeskDevice{});
}

TEST(CATALOGUE, SupportedDevicesRowsPerFlavour) {
  struct Row {
    uint16_t pid;
    const char* name;  // nullptr: product display name
    const char* type;  // nullptr: no row in this flavour
  };
#if defined(QYX_FLAVOUR_MOUSE_SDK)
  Row rows[] = {{6789, nullptr, "wireless"}, {6862, "Vorn Dongle", "vorn"}, {6863, nullptr, nullptr},
                {6976, "VESK Bootloader", "usb"}, {7204, nullptr, "usb"}};
#elif defined(QYX_FLAVOUR_ADDON)
  Row rows[] = {{6789, nullptr, "wireless"}, {6862, "Vorn Dongle", "vorn"}, {6863, nullptr, nullptr},
                {6976, nullptr, nullptr}, {7204, nullptr, nullptr}};
#else
  Row rows[] = {{6789, nullptr, "vorn"}, {6862, "Vorn Dongle", "vorn"}, {6863, "Vorn Dongle Bootloader", "vorn"},
                {6976, "VESK Bootloader", "usb"}, {7204, nullptr, "usb"}};
#endif
  for (const auto& r : rows) {
    auto dev = SupportedDevices().Get(r.pid);
    EXPECT_EQ(dev.found, r.type != nullptr) << r.pid;
    // An absent row ends here; the type comparison below would otherwise read text through a null
    // pointer.
    if (!r.type) continue;
    EXPECT_EQ(dev.value.ConnectionType, r.type) << r.pid;
    EXPECT_EQ(dev.value.BusType, 1) << r.pid;
    if (r.name) {
      EXPECT_EQ(dev.value.Name, r.name) << r.pid;
    }
  }
}

TEST(CATALOGUE, VeskDeviceJsonForm) {
  auto boot = SupportedDevices().Get(6976);
#if defined(QYX_FLAVOUR_ADDON)
  EXPECT_FALSE(boot.found);
  // The add-on has no row for 6976, so the same device is built by hand and the JSON checks below
  // run in every flavour.
  boot.value = VeskDevice{6976, 0x0B05, "VESK Bootloader", 1, "usb"};
#endif
  EXPECT_EQ(boot.value.ToJson(),
            R"({"product_id":6976,"vendor_id":2821,"name":"VESK Bootloader","bus_type":1,"connection_type":"usb"})");
  auto back = VeskDevice::FromJson(boot.value.ToJson());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), boot.value);
  // 70000 is above 65535, the top of a 16-bit id, so it must be refused and not wrapped to 4464.
  EXPECT_FALSE(VeskDevice::FromJson(R"({"product_id":70000})").ok());
  EXPECT_FALSE(VeskDevice::FromJson(R"({"name":5})").ok());
}

#if defined(QYX_FLAVOUR_KEYBOARD_SDK) || defined(QYX_FLAVOUR_MOUSE_SDK)
// This table can differ from SupportedDevices: the keyboard SDK gives wireless for 6789 here but
// vorn there, so neither can stand in for the other.
TEST(CATALOGUE, SdkConnectionTypes) {
  EXPECT_EQ(DeviceConnectionTypeByStrPid().size(), 13u);
  EXPECT_EQ(DeviceConnectionTypeByStrPid().Get(std::string("6789")).value, "wireless");
  EXPECT_EQ(DeviceConnectionTypeByStrPid().Get(std::string("6791")).value, "bluetooth");
  EXPECT_EQ(DeviceConnectionTypeByStrPid().Get(std::string("6804")).value, "wireless");
  EXPECT_FALSE(DeviceConnectionTypeByStrPid().Get(std::string("6862")).found);
}
#endif

#if defined(QYX_FLAVOUR_KEYBOARD_SDK)
// 6976 is a supported device without a model, so it is missing here although SupportedDevices has
// it.
TEST(CATALOGUE, KeyboardSdkModelByText) {
  EXPECT_EQ(DeviceModelListByStrPid().size(), 13u);
  EXPECT_EQ(DeviceModelListByStrPid().Get(std::string("7204")).value, "DEVICE_KQ50");
  EXPECT_FALSE(DeviceModelListByStrPid().Get(std::string("6976")).found);
}
#endif

}  // namespace
}  // namespace qyx::catalogue
