/*
 * Checks reading and writing of SMC keys against a copied fixture tree, so each test may change
 * the driver's files freely. A connection is opened on the tree's root, keys are read or stored
 * through it, and the results are compared with the returned values, the file contents and the
 * messages printed to stdout. The tests cover a present driver, an absent one, a closed connection
 * and refused writes. Files must be altered before the calls that depend on them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "zidi/HardwareInfo/Kit/SMC.h"
#include "zidi/HardwareInfo/Kit/SysFiles.h"
#include "zidi/HardwareInfo/tests/hardware_fixtures.h"

namespace zidi {
namespace {

TEST(AppleSMCTest, ReadsTheDriversTemperatureKeysAsSignedSp78) {
  testing::TempTree tree("macbook_applesmc");
  auto smc = SMC::openConnection(tree.root());
  ASSERT_TRUE(smc->available());
  EXPECT_EQ(smc->readNumber("TC0E"), 45.0);
  EXPECT_EQ(smc->readNumber("TB0T"), 31.25);
  // The value is a signed 16-bit number in 1/256 steps, high byte first: the bytes FD 80 checked
  // below are -640, and -640 / 256 = -2.5.
  EXPECT_EQ(smc->readNumber("Ts0S"), -2.5);
  EXPECT_EQ(smc->readNumber("#KEY"), 310.0);
  SMCKeyValue raw;
  raw.key = "Ts0S";
  ASSERT_EQ(smc->fetchKeyBytes(raw), 0);
  EXPECT_EQ(raw.dataType, "sp78");
  EXPECT_EQ(raw.dataSize, 2u);
  EXPECT_EQ(raw.bytes[0], 0xFD);
  EXPECT_EQ(raw.bytes[1], 0x80);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(smc->readNumber("TC0F"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error read(TC0F): No such file or directory\n");
  // The list holds the four temperature keys, although "#KEY" reports 310, so its length does not
  // follow that count here.
  EXPECT_EQ(smc->listKeys(), (std::vector<std::string>{"TB0T", "TC0D", "TC0E", "Ts0S"}));
}

TEST(AppleSMCTest, NoDriverGivesTheNullBackend) {
  testing::TempTree tree("linux_desktop");
  auto smc = SMC::openConnection(tree.root());
  EXPECT_FALSE(smc->available());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(smc->readNumber("TC0D"), std::nullopt);
  EXPECT_EQ(smc->listKeys(), std::vector<std::string>{});
  // The first message comes from readNumber and the other two from listKeys, which asks for "#KEY"
  // before it can list anything.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error read(TC0D): No such device\nError read(#KEY): No such device\nERROR no keys count found\n");
}

// Keys count fans from 0 and the driver's files from 1, so F1Md belongs to fan2_manual and F0Mn to
// fan1_min.
TEST(AppleSMCTest, FanKeysReadAndWriteTheDriversFanFiles) {
  testing::TempTree tree("macbook_applesmc");
  const auto folder = tree.root() / "sys/devices/platform/applesmc.768";
  auto file = [&](const char* name) { return Trimmed(qyx::testing::ReadFile((folder / name).string())); };
  auto smc = SMC::openConnection(tree.root());
  EXPECT_EQ(smc->readNumber("FNum"), 2.0);
  EXPECT_EQ(smc->readNumber("F0Ac"), 1500.0);
  EXPECT_EQ(smc->readNumber("F0Mx"), 6200.0);
  EXPECT_EQ(smc->readNumber("F1Mn"), 1300.0);
  EXPECT_EQ(smc->readNumber("F1Md"), 0.0);
  // The trailing space is part of the four-character key.
  EXPECT_EQ(smc->readNumber("FS! "), 0.0);

  smc->storeFanMode(1, FanMode::forced);
  EXPECT_EQ(file("fan2_manual"), "1");
  EXPECT_EQ(file("fan1_manual"), "0");
  // One bit per forced fan: fan 1 alone gives 1 << 1 = 2, and with fan 0 forced as well the value
  // becomes 3.
  EXPECT_EQ(smc->readNumber("FS! "), 2.0);
  smc->storeFanTarget(1, 2500);
  EXPECT_EQ(file("fan2_output"), "2500");
  EXPECT_EQ(smc->storeFanNumber("F0Mn", 1400), 0);
  EXPECT_EQ(file("fan1_min"), "1400");
  smc->storeFanMode(0, FanMode::forced);
  EXPECT_EQ(smc->readNumber("FS! "), 3.0);
  smc->restoreAutomaticFans();
  EXPECT_EQ(file("fan1_manual"), "0");
  EXPECT_EQ(file("fan2_manual"), "0");

  // A closed connection answers reads and writes with EBADF, and so does a second close.
  EXPECT_EQ(smc->close(), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(smc->readNumber("F0Ac"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error read(F0Ac): Bad file descriptor\n");
  EXPECT_EQ(smc->storeFanNumber("F0Mn", 1400), EBADF);
  EXPECT_EQ(smc->close(), EBADF);
}

// Writes the driver (or the kernel) refuses come back as the status, and the fan writers print them.
TEST(AppleSMCTest, RefusedWritesAreTheErrorPath) {
  testing::TempTree tree("macbook_applesmc");
  const auto folder = tree.root() / "sys/devices/platform/applesmc.768";
  // A file the kernel will not let anyone write, root included.
  std::filesystem::remove(folder / "fan1_output");
  std::filesystem::create_symlink("/proc/sys/kernel/ngroups_max", folder / "fan1_output");
  std::filesystem::remove(folder / "fan2_manual");
  // A directory in place of the file makes opening it for writing fail with EISDIR, whoever runs
  // the test.
  std::filesystem::create_directory(folder / "fan2_manual");
  auto smc = SMC::openConnection(tree.root());

  // Known keys that may not be written give EPERM even where they can be read, as F0Mx can. Keys
  // or fans that do not exist give ENOENT, and F1Md gets as far as the file and returns its error.
  const std::pair<const char*, int> refused[] = {
      {"F0Mx", EPERM}, {"F0Ac", EPERM}, {"FNum", EPERM}, {"TC0E", EPERM}, {"#KEY", EPERM}, {"F5Tg", ENOENT},
      {"ZZZZ", ENOENT}, {"F1Md", EISDIR},
  };
  for (const auto& [key, status] : refused) {
    SMCKeyValue value;
    value.key = key;
    value.dataSize = 1;
    value.bytes[0] = 1;
    EXPECT_EQ(smc->storeKeyBytes(value), status) << key;
  }
  EXPECT_NE(smc->storeFanNumber("F0Tg", 1500), 0);

  ::testing::internal::CaptureStdout();
  smc->storeFanTarget(0, 2000);
  smc->storeFanMode(1, FanMode::forced);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("Error write: ", 0), 0u) << printed;
  EXPECT_NE(printed.find("Error write: Is a directory\n"), std::string::npos) << printed;
  // One line comes from the refused target and two from the mode change, which reports a read
  // error besides its write error.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3) << printed;  // + the F1Md read error
}

}  // namespace
}  // namespace zidi
