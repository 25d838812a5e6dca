#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Kit/SMC.h"
#include "Kit/SysFiles.h"
#include "test_support.h"

namespace zidi {
namespace {

SMCKeyValue valueOf(const std::string& type, std::vector<std::uint8_t> bytes) {
  SMCKeyValue value;
  value.key = "TEST";
  value.dataType = type;
  value.dataSize = static_cast<std::uint32_t>(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) value.bytes[i] = bytes[i];
  return value;
}

TEST(SMCDecodeTest, DecodesEachKnownDataType) {
  struct Case {
    const char* type;
    std::vector<std::uint8_t> bytes;
    std::optional<double> number;
  } cases[] = {
      {"sp78", {0x2A, 0x80}, 42.5},
      {"sp78", {0xFF, 0x00}, -1.0},  // signed fixed point
      {"sp78", {0xFB, 0x80}, -4.5},
      {"sp1e", {0x40, 0x00}, 1.0},
      {"sp5a", {0x04, 0x00}, 1.0},
      {"spb4", {0x00, 0x30}, 3.0},
      {"spf0", {0x00, 0x07}, 7.0},
      {"fpe2", {0x17, 0x70}, 1500.0},
      {"ui32", {0x00, 0x00, 0x01, 0x02}, 258.0},
      {"ui16", {0x01, 0x02}, 258.0},
      {"ui8 ", {0xFF}, 255.0},
      {"fp2e", {0x12, 0x34}, std::nullopt},
      {"{fds", {0x12, 0x34}, std::nullopt},
      {"UI8 ", {0x01}, std::nullopt},  // codes compare exactly
      {"abcd", {0x01}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeSMCNumber(valueOf(c.type, c.bytes)), c.number) << c.type;
  }
  float half = 0.5f;
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &half, 4);
  EXPECT_EQ(DecodeSMCNumber(valueOf("flt ", bytes)), 0.5);
}

TEST(SMCTest, AbsentKeysReadAsNone) {
  auto backend = std::make_unique<FakeSMCBackend>();
  backend->set("ZERO", "sp78", {0x00, 0x00});
  backend->set("F0Md", "ui8 ", {0x00});
  backend->set("NONE", "sp78", {});
  backend->set("TC0D", "sp78", {0x2A, 0x80});
  SMC smc(std::move(backend));
  EXPECT_EQ(smc.readNumber("ZERO"), std::nullopt);
  EXPECT_EQ(smc.readNumber("NONE"), std::nullopt);
  EXPECT_EQ(smc.readNumber("MISS"), std::nullopt);
  EXPECT_EQ(smc.readNumber("F0Md"), 0.0) << "the fan mode keys read a zero as 0";
  EXPECT_EQ(smc.readNumber("TC0D"), 42.5);
  EXPECT_EQ(smc.readNumber("TC0"), std::nullopt) << "keys have four characters";
}

TEST(SMCTest, ReadTextTakesTheTwelveNameBytes) {
  auto backend = std::make_unique<FakeSMCBackend>();
  std::vector<std::uint8_t> bytes = {0, 0, 0, 0, ' ', 'A', 'p', 'p', 'l', 'e', ' ', 'S', 'M', 'C', ' ', ' '};
  backend->set("RPlt", "{fds", bytes);
  backend->set("TC0D", "sp78", {0x2A, 0x80});
  SMC smc(std::move(backend));
  EXPECT_EQ(smc.readText("RPlt"), "Apple SMC");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(smc.readText("TC0D"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unsupported data type sp78 for key: TC0D\n");
}

TEST(AppleSMCTest, ReadsTheDriversTemperatureKeysAsSignedSp78) {
  testing::TempTree tree("macbook_applesmc");
  auto smc = SMC::openConnection(tree.root());
  ASSERT_TRUE(smc->available());
  EXPECT_EQ(smc->readNumber("TC0E"), 45.0);
  EXPECT_EQ(smc->readNumber("TB0T"), 31.25);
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
  EXPECT_EQ(smc->listKeys(), (std::vector<std::string>{"TB0T", "TC0D", "TC0E", "Ts0S"}));
}

TEST(AppleSMCTest, NoDriverGivesTheNullBackend) {
  testing::TempTree tree("linux_desktop");
  auto smc = SMC::openConnection(tree.root());
  EXPECT_FALSE(smc->available());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(smc->readNumber("TC0D"), std::nullopt);
  EXPECT_EQ(smc->listKeys(), std::vector<std::string>{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error read(TC0D): No such device\nError read(#KEY): No such device\nERROR no keys count found\n");
}

// Readers try the same absent keys on every tick: the error of one key is printed once.
TEST(SMCTest, ReadErrorIsPrintedOncePerKey) {
  testing::TempTree tree("macbook_applesmc");
  auto smc = SMC::openConnection(tree.root());
  testing::TempTree empty("linux_desktop");
  auto none = SMC::openConnection(empty.root());
  ::testing::internal::CaptureStdout();
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_EQ(smc->readNumber("TC0F"), std::nullopt);
    EXPECT_EQ(smc->readNumber("TC1C"), std::nullopt);
    EXPECT_EQ(smc->readNumber("TC0E"), 45.0);
    EXPECT_EQ(none->readNumber("TC0D"), std::nullopt);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error read(TC0F): No such file or directory\n"
            "Error read(TC1C): No such file or directory\n"
            "Error read(TC0D): No such device\n");
}

std::vector<std::uint8_t> BytesOf(const SMCKeyValue& value, std::size_t count) {
  return {value.bytes.begin(), value.bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

TEST(SMCTest, FanModeWritesTheModeKeyAndTheForcedMaskOnlyWhenItChanges) {
  struct Case {
    int fan;
    FanMode mode;
    std::uint8_t mask;                        // "FS! " before
    std::optional<std::uint8_t> writtenMask;  // what "FS! " is set to, or no write
  } cases[] = {
      {0, FanMode::forced, 0, 1},    {0, FanMode::forced, 1, std::nullopt}, {0, FanMode::automatic, 3, 2},
      {0, FanMode::automatic, 2, std::nullopt}, {1, FanMode::forced, 1, 3},    {1, FanMode::forced, 2, std::nullopt},
      {1, FanMode::automatic, 3, 1}, {1, FanMode::automatic, 0, std::nullopt}, {2, FanMode::forced, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("fan " + std::to_string(c.fan) + " mask " + std::to_string(c.mask));
    auto backend = std::make_unique<FakeSMCBackend>();
    auto* fake = backend.get();
    fake->set("FS! ", "ui16", {0, c.mask});
    fake->set("F0Md", "ui8 ", {0});
    fake->set("F1Md", "ui8 ", {0});
    fake->set("F2Md", "ui8 ", {0});  // reads as none: only the first two fans read a zero as 0
    SMC smc(std::move(backend));
    smc.storeFanMode(c.fan, c.mode);
    std::vector<std::string> keys;
    for (const auto& stored : fake->stored()) keys.push_back(stored.key);
    std::vector<std::string> expected;
    if (c.fan < 2) expected.push_back("F" + std::to_string(c.fan) + "Md");
    if (c.writtenMask) expected.push_back("FS! ");
    ASSERT_EQ(keys, expected);
    if (c.fan < 2) {
      EXPECT_EQ(fake->stored()[0].bytes[0], static_cast<std::uint8_t>(c.mode));
    }
    if (c.writtenMask) {
      EXPECT_EQ(BytesOf(fake->stored().back(), 2), (std::vector<std::uint8_t>{0, *c.writtenMask}));
    }
  }
}

TEST(SMCTest, FanTargetAndNumberWritesAndTheirRefusals) {
  auto backend = std::make_unique<FakeSMCBackend>();
  auto* fake = backend.get();
  fake->set("F0Mx", "fpe2", {0x5D, 0xC0});  // 6000
  fake->set("F0Tg", "fpe2", {0x17, 0x70});
  fake->set("F1Tg", "flt ", {0, 0, 0, 0});
  SMC smc(std::move(backend));

  EXPECT_EQ(smc.storeFanNumber("F0Mn", 1500), 0);
  EXPECT_EQ(BytesOf(fake->stored().back(), 2), (std::vector<std::uint8_t>{0x17, 0x70}));
  EXPECT_EQ(fake->stored().back().dataSize, 2u);
  EXPECT_EQ(smc.storeFanNumber("F0Mn", 16384), EINVAL);
  EXPECT_EQ(smc.storeFanNumber("F0Mn", -1), EINVAL);
  EXPECT_EQ(smc.storeFanNumber("F10Mn", 10), EINVAL) << "keys have four characters";

  smc.storeFanTarget(0, 6000);  // the maximum itself is accepted
  EXPECT_EQ(BytesOf(fake->stored().back(), 4), (std::vector<std::uint8_t>{0x5D, 0xC0, 0, 0}));
  smc.storeFanTarget(1, 2500);  // no maximum key: 4000
  float written = 0;
  std::memcpy(&written, fake->stored().back().bytes.data(), sizeof written);
  EXPECT_EQ(written, 2500.0f);
  const auto before = fake->stored().size();
  ::testing::internal::CaptureStdout();
  smc.storeFanTarget(0, 6001);
  smc.storeFanTarget(1, 4001);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "new fan speed (6001) is more than maximum speed (6000)\n"
            "new fan speed (4001) is more than maximum speed (4000)\n");
  EXPECT_EQ(fake->stored().size(), before);
}

TEST(SMCTest, RestoreAutomaticFansClearsTheForcedMaskAndPrintsARefusal) {
  auto backend = std::make_unique<FakeSMCBackend>();
  auto* fake = backend.get();
  SMC smc(std::move(backend));
  smc.restoreAutomaticFans();
  ASSERT_EQ(fake->stored().size(), 1u);
  EXPECT_EQ(fake->stored()[0].key, "FS! ");
  EXPECT_EQ(fake->stored()[0].dataSize, 2u);
  EXPECT_EQ(BytesOf(fake->stored()[0], 32), std::vector<std::uint8_t>(32, 0));
  fake->failStoreWith("FS! ", EACCES);
  ::testing::internal::CaptureStdout();
  smc.restoreAutomaticFans();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error write: Permission denied\n");
}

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
  EXPECT_EQ(smc->readNumber("FS! "), 0.0);

  smc->storeFanMode(1, FanMode::forced);
  EXPECT_EQ(file("fan2_manual"), "1");
  EXPECT_EQ(file("fan1_manual"), "0");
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
  std::filesystem::create_directory(folder / "fan2_manual");
  auto smc = SMC::openConnection(tree.root());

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
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3) << printed;  // + the F1Md read error
}

}  // namespace
}  // namespace zidi
