#include <gtest/gtest.h>

#include <cstring>

#include "Kit/SMC.h"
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

}  // namespace
}  // namespace zidi
