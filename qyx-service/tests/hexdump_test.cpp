#include <gtest/gtest.h>

#include "qyx-service/utils/hexdump.h"
#include "qyx/logger.h"

namespace {

// The dump itself is the support library's (qyxlib/tests/hex_test.cpp); the service's name for it
// gives the same text.
TEST(ServiceHexDump, ServiceNameIsTheSupportLibraryDump) {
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
