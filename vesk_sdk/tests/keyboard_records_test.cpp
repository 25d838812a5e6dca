// Query records, version texts and the laptop test of the keyboard library, without a library
// load; the hardware-capability answer on laptop and desktop fixture trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keyboard/keyboard.h"
#include "keyboard/queries.h"
#include "test_home.h"

namespace vesk::keyboard {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Lays the given bytes from byte 4 onwards into a zeroed reply, so a test names only the record's
// own bytes. Reply({0xEE, 80}) puts 80 at byte 5 of 64. Bytes that would fall past size are
// dropped, not written out of bounds.
Bytes Reply(std::initializer_list<uint8_t> from_byte_4, size_t size = 64) {
  Bytes r(size, 0);
  size_t i = 4;
  for (uint8_t b : from_byte_4) {
    if (i < size) r[i] = b;
    ++i;
  }
  return r;
}

TEST(QueryRecordTest, FirmwareInfoIsPackedLittleEndian) {
  // Eleven bytes fill 4 to 14 in record order. Two-byte values come low byte first: 03 01 reads as
  // 0x0103 and 34 12 as 0x1234. The distinct values make a field read from its neighbour's place
  // show up.
  auto fw = DecodeFirmwareInfo(Reply({0x05, 0x03, 0x03, 0x01, 0x06, 0x02, 0x01, 0x07, 0x04, 0x34, 0x12}));
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->Patch, 5);
  EXPECT_EQ(fw->Minor, 3);
  EXPECT_EQ(fw->Major, 0x0103);
  EXPECT_EQ(fw->SizeOfProfiles, 6);
  EXPECT_EQ(fw->CurrentEffectMode, 2);
  EXPECT_EQ(fw->CurrentProfileIndex, 1);
  EXPECT_EQ(fw->WirelessPatch, 7);
  EXPECT_EQ(fw->WirelessMinor, 4);
  EXPECT_EQ(fw->WirelessMajor, 0x1234);
}

TEST(QueryRecordTest, PowerInfoSkipsItsFirstByte) {
  // 0xEE sits at byte 4 and must appear in no field; the power level is read from byte 5 and the
  // last field from byte 9.
  auto p = DecodePowerInfo(Reply({0xEE, 80, 1, 2, 1, 3}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->CurrentPower, 80);
  EXPECT_EQ(p->IdleMode, 1);
  EXPECT_EQ(p->PowerSaving, 2);
  EXPECT_EQ(p->ChargingStatus, 1);
  EXPECT_EQ(p->LowPowerMode, 3);
}

TEST(QueryRecordTest, ReplyShorterThanItsRecordDecodesToNothing) {
  // Each record needs exactly this many bytes: one fewer fails, that many succeeds.
  struct Case {
    const char* name;
    size_t needed;
    // Each decoder returns a different optional type, so a captureless lambda reduces it to a bool
    // and all of them fit one function pointer type.
    bool (*decodes)(const Bytes&);
  } cases[] = {
      {"FirmwareInfo", 15, [](const Bytes& r) { return DecodeFirmwareInfo(r).has_value(); }},
      {"KBLayout", 6, [](const Bytes& r) { return DecodeKBLayout(r).has_value(); }},
      {"LeverMode", 5, [](const Bytes& r) { return DecodeLeverMode(r).has_value(); }},
      {"OLEDInfo", 8, [](const Bytes& r) { return DecodeOLEDInfo(r).has_value(); }},
      {"ConnectionStatus", 5, [](const Bytes& r) { return DecodeConnectionStatus(r).has_value(); }},
      {"PowerInfo", 10, [](const Bytes& r) { return DecodePowerInfo(r).has_value(); }},
  };
  for (const auto& c : cases) {
    // The replies are all zero, so length alone decides the result. For LeverMode, which needs 5,
    // a 4-byte reply ends just before the record starts and must give nothing.
    EXPECT_FALSE(c.decodes(Bytes(c.needed - 1, 0))) << c.name;
    EXPECT_TRUE(c.decodes(Bytes(c.needed, 0))) << c.name;
    EXPECT_FALSE(c.decodes(Bytes{})) << c.name;
  }
}

// Every part is printed in lower-case hex: patch 16 becomes "10". Minor and patch are padded to
// two digits, while the major is not padded, so 0x0103 becomes "103" and 0 stays "0".
TEST(VersionTextTest, HexMajorTwoDigitMinorAndPatch) {
  EXPECT_EQ(VersionText(1, 2, 16), "1.02.10");
  EXPECT_EQ(VersionText(0x0103, 0, 0), "103.00.00");
  EXPECT_EQ(VersionText(0, 0, 0), "0.00.00");
  EXPECT_EQ(VersionText(0xFFFF, 0xFF, 0xAB), "ffff.ff.ab");
}

// A fixture tree under the test home with the given files.
fs::path Tree(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path root = fs::path(testing::TestHome()) / "roots" / name;
  // Clears what an earlier run left under the same name; a leftover BAT0 folder, for example,
  // could turn a desktop case into a laptop.
  fs::remove_all(root);
  // Needed on its own for a case without files, where the loop below creates nothing.
  fs::create_directories(root);
  for (const auto& [path, text] : files) {
    // An ofstream does not create missing folders, so the parents must exist before the file is
    // opened.
    fs::create_directories((root / path).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before Tree
    // returns.
    std::ofstream(root / path) << text;
  }
  return root;
}

// Either sign is enough. Chassis numbers 8, 10, 14, 31 and 32 count as portable, 3 and 7 do not. A
// battery counts with scope System or with no scope file, but not with scope Device, as a wireless
// mouse reports.
TEST(LaptopEnvTest, PortableChassisOrSystemBattery) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool laptop;
  } cases[] = {
      {"Notebook", {{"sys/class/dmi/id/chassis_type", "10\n"}}, true},
      {"Portable", {{"sys/class/dmi/id/chassis_type", "8\n"}}, true},
      {"Convertible", {{"sys/class/dmi/id/chassis_type", "31\n"}}, true},
      {"Detachable", {{"sys/class/dmi/id/chassis_type", "32"}}, true},
      {"SubNotebook", {{"sys/class/dmi/id/chassis_type", "14\n"}}, true},
      {"Desktop", {{"sys/class/dmi/id/chassis_type", "3\n"}}, false},
      {"Tower", {{"sys/class/dmi/id/chassis_type", "7\n"}}, false},
      {"NotANumber", {{"sys/class/dmi/id/chassis_type", "1x0\n"}}, false},
      {"LeadingZeroIsStillTen", {{"sys/class/dmi/id/chassis_type", "010\n"}}, true},
      {"Nothing", {}, false},
      {"DesktopWithSystemBattery",
       {{"sys/class/dmi/id/chassis_type", "3\n"},
        {"sys/class/power_supply/BAT0/type", "Battery\n"},
        {"sys/class/power_supply/BAT0/scope", "System\n"}},
       true},
      {"BatteryWithoutScope", {{"sys/class/power_supply/BAT1/type", "Battery\n"}}, true},
      {"OnlyAPeripheralBattery",
       {{"sys/class/dmi/id/chassis_type", "3\n"},
        {"sys/class/power_supply/hid-mouse-battery/type", "Battery\n"},
        {"sys/class/power_supply/hid-mouse-battery/scope", "Device\n"},
        {"sys/class/power_supply/AC/type", "Mains\n"}},
       false},
  };
  // The case name doubles as the folder name under roots, so names must stay unique for the trees
  // to remain apart.
  for (const auto& c : cases) EXPECT_EQ(isLaptopEnv(Tree(c.name, c.files)), c.laptop) << c.name;
}

TEST(LaptopEnvTest, HugeChassisFileIsNotRead) {
  // One MiB of the digit 9 is numeric text, so the expected false cannot come from a stray
  // character as in the NotANumber case.
  const fs::path root = Tree("Huge", {{"sys/class/dmi/id/chassis_type", std::string(1 << 20, '9')}});
  EXPECT_FALSE(isLaptopEnv(root));
}

// Builds the complete expected answer for comparison as one string. The laptop flag, 1 or 0, goes
// in twice, as cpu_temperature and as laptop_battery; the other values are the same for both kinds
// of machine.
std::string Hardware(int laptop) {
  const std::string l = std::to_string(laptop);
  return "<root><device_type key=\"2\"><device key=\"6787\"><data_number key=\"12\">"
         "<cpu_count>1</cpu_count><cpu_0><cpu_frequency>0</cpu_frequency><cpu_voltage>0"
         "</cpu_voltage><cpu_temperature>" + l + "</cpu_temperature><cpu_usage>1</cpu_usage>"
         "<cpu_fan>0</cpu_fan><cpu_opt>0</cpu_opt></cpu_0><gpu_count>1</gpu_count><gpu_0>"
         "<gpu_frequency>0</gpu_frequency><gpu_voltage>0</gpu_voltage><gpu_temperature>0"
         "</gpu_temperature><gpu_usage>1</gpu_usage></gpu_0><dram_count>1</dram_count><dram_0>"
         "<dram_frequency>0</dram_frequency><dram_voltage>0</dram_voltage><dram_usage>1"
         "</dram_usage></dram_0><chassis_fan_count>0</chassis_fan_count><vram_count>0"
         "</vram_count><time_and_date>1</time_and_date><laptop_battery>" + l +
         "</laptop_battery></data_number></device></device_type></root>";
}

TEST(AvailableHardwareTest, LaptopAndDesktopAnswers) {
  const std::string cmd =
      "<root><device_type key=\"2\"><device key=\"6787\"><sn>SN1</sn><function key=\"10\">"
      "<data_number>12</data_number></function></device></device_type></root>";
  // The root is set before each command, because ProcessCommand takes no root of its own.
  SetSystemRoot(Tree("laptop", {{"sys/class/dmi/id/chassis_type", "9\n"}}));
  EXPECT_EQ(ProcessCommand(cmd), Hardware(1));
  SetSystemRoot(Tree("desktop", {{"sys/class/dmi/id/chassis_type", "3\n"}}));
  EXPECT_EQ(ProcessCommand(cmd), Hardware(0));
  // Puts the real root back for later tests in this process. The checks above are EXPECT, which do
  // not return on failure, so this line is still reached after a mismatch.
  SetSystemRoot("/");
}

}  // namespace
}  // namespace vesk::keyboard
