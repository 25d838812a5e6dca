/*
 * Compares the logger's global level with Debug, with Disabled ruled out first.
 */
#include "qyx-service/utils/hexdump.h"

#include "qyx/logger.h"

namespace qyx::utils {

bool DebugLogEnabled() {
  const log::Level level = log::GlobalLevel();
  return level != log::Level::Disabled && static_cast<int>(log::Level::Debug) >= static_cast<int>(level);
}

}  // namespace qyx::utils
