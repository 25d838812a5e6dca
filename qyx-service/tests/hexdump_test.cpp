#include <gtest/gtest.h>

#include "qyx-service/utils/hexdump.h"
#include "qyx/logger.h"

namespace {

TEST(ServiceHexDump, LinesOfSixteenWithOffsetAndText) {
  struct Case {
    std::vector<uint8_t> data;
    std::string expected;
  };
  std::vector<uint8_t> seventeen(17, 0x41);
  seventeen[16] = 0x7F;
  const Case cases[] = {
      {{}, ""},
      {{0x7D, 0x20, 0x02}, "00000000  7d 20 02                                          |} .|\n"},
      {seventeen,
       "00000000  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|\n"
       "00000010  7f                                                |.|\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(qyx::utils::HexDump(c.data), c.expected);
  EXPECT_EQ(qyx::utils::HexDumpText({0x7D}), "00000000  7d                                                |}|");
}

TEST(ServiceHexDump, DumpsAreWantedOnlyAtDebugLevelOrBelow) {
  using L = qyx::log::Level;
  const L before = qyx::log::GlobalLevel();
  const std::pair<L, bool> cases[] = {
      {L::Trace, true}, {L::Debug, true}, {L::Info, false}, {L::Error, false}, {L::Disabled, false},
  };
  for (const auto& [level, wanted] : cases) {
    qyx::log::SetGlobalLevel(level);
    EXPECT_EQ(qyx::utils::DebugLogEnabled(), wanted) << static_cast<int>(level);
  }
  qyx::log::SetGlobalLevel(before);
}

}  // namespace
