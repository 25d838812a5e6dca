/*
 * Exercises SMC reads, fan writes and error output without real hardware. Read and write tests
 * fill a FakeSMCBackend with typed raw bytes and move it into an SMC; the error test opens
 * connections on fixture directory trees instead. Write tests take a raw pointer to the fake
 * before the move, so they can inspect the stored values while the SMC is alive. Printed messages
 * are compared exactly, so a change of wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "zidi/HardwareInfo/Kit/SMC.h"
#include "zidi/HardwareInfo/tests/hardware_fixtures.h"

namespace zidi {
namespace {

using testing::SMCValueOf;

TEST(SMCTest, AbsentKeysReadAsNone) {
  auto backend = std::make_unique<FakeSMCBackend>();
  // A zero temperature counts as no reading, the same result as a key with no data or a key that
  // was never set.
  backend->set("ZERO", "sp78", {0x00, 0x00});
  backend->set("F0Md", "ui8 ", {0x00});
  backend->set("NONE", "sp78", {});
  // sp78 is big-endian fixed point with 8 fraction bits: 0x2A80 is 10880, and 10880 / 256 = 42.5.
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
  // The name starts after the first four bytes and fills the remaining twelve; the spaces around
  // it are trimmed but the one inside stays.
  std::vector<std::uint8_t> bytes = {0, 0, 0, 0, ' ', 'A', 'p', 'p', 'l', 'e', ' ', 'S', 'M', 'C', ' ', ' '};
  backend->set("RPlt", "{fds", bytes);
  backend->set("TC0D", "sp78", {0x2A, 0x80});
  SMC smc(std::move(backend));
  EXPECT_EQ(smc.readText("RPlt"), "Apple SMC");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(smc.readText("TC0D"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unsupported data type sp78 for key: TC0D\n");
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
    // A successful read between the failing ones adds nothing to the output and still returns its
    // value on each tick.
    EXPECT_EQ(smc->readNumber("TC0E"), 45.0);
    EXPECT_EQ(none->readNumber("TC0D"), std::nullopt);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error read(TC0F): No such file or directory\n"
            "Error read(TC1C): No such file or directory\n"
            "Error read(TC0D): No such device\n");
}

// Copies the first count bytes so they compare directly with a vector; count must not exceed the
// size of value.bytes.
std::vector<std::uint8_t> BytesOf(const SMCKeyValue& value, std::size_t count) {
  return {value.bytes.begin(), value.bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

TEST(SMCTest, FanModeWritesTheModeKeyAndTheForcedMaskOnlyWhenItChanges) {
  // Each fan owns one bit of the mask, 1 << fan, and the other fan's bit must survive. Forcing fan
  // 1 with mask 1 gives 1 | 2 = 3; returning fan 0 to automatic with mask 3 leaves 2. If the bit
  // already has the wanted state, no mask write is expected.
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
    // Order matters: the mode key is written before the mask. Fan 2 expects an empty list, since a
    // mode key that reads as none stops both writes.
    std::vector<std::string> expected;
    if (c.fan < 2) expected.push_back("F" + std::to_string(c.fan) + "Md");
    if (c.writtenMask) expected.push_back("FS! ");
    // Must be an ASSERT, because the checks below index stored() and would run past its end if a
    // write were missing.
    ASSERT_EQ(keys, expected);
    if (c.fan < 2) {
      EXPECT_EQ(fake->stored()[0].bytes[0], static_cast<std::uint8_t>(c.mode));
    }
    if (c.writtenMask) {
      // The mask is a big-endian ui16, so its value sits in the second byte.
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
  // fpe2 keeps 2 fraction bits: 1500 * 4 = 6000 = 0x1770, high byte first.
  EXPECT_EQ(BytesOf(fake->stored().back(), 2), (std::vector<std::uint8_t>{0x17, 0x70}));
  EXPECT_EQ(fake->stored().back().dataSize, 2u);
  // 16384 * 4 = 65536 no longer fits in 16 bits, so the largest whole number that can be encoded
  // is 16383.
  EXPECT_EQ(smc.storeFanNumber("F0Mn", 16384), EINVAL);
  EXPECT_EQ(smc.storeFanNumber("F0Mn", -1), EINVAL);
  EXPECT_EQ(smc.storeFanNumber("F10Mn", 10), EINVAL) << "keys have four characters";

  smc.storeFanTarget(0, 6000);  // the maximum itself is accepted
  EXPECT_EQ(BytesOf(fake->stored().back(), 4), (std::vector<std::uint8_t>{0x5D, 0xC0, 0, 0}));
  smc.storeFanTarget(1, 2500);  // no maximum key: 4000
  // The flt target holds the float in host byte order, unlike fpe2, so the bytes are copied
  // straight back into a float.
  float written = 0;
  std::memcpy(&written, fake->stored().back().bytes.data(), sizeof written);
  EXPECT_EQ(written, 2500.0f);
  // An unchanged count proves that a refused speed reaches the backend not even as a clamped
  // value.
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
  // Checks all 32 bytes although dataSize is 2, so no stray data may follow the cleared mask.
  EXPECT_EQ(BytesOf(fake->stored()[0], 32), std::vector<std::uint8_t>(32, 0));
  // The injected errno value reaches the user as its system error text.
  fake->failStoreWith("FS! ", EACCES);
  ::testing::internal::CaptureStdout();
  smc.restoreAutomaticFans();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error write: Permission denied\n");
}

}  // namespace
}  // namespace zidi
