#pragma once
// What a simulated device answers on its control node when no rule of the test says otherwise:
// the queries every device answers, a receiver's own queries and the commands it passes to a
// paired device, and the busy answer FF AA.
#include <cstdint>
#include <vector>

#include "devsim/world.h"

namespace devsim {

// How a node frames its reports: data bytes of one report, and whether a report id leads them.
struct ReportFraming {
  int report_size = 64;
  bool numbered = false;
};

// The answer of a device with `layout` to `written` on its control node, one report long; empty
// when nobody answers (a receiver's report id that no paired device owns). On a node without
// numbered reports a leading report id 0 is stripped first, as hidraw does before the device
// sees the command.
std::vector<uint8_t> DefaultReply(const ReportFraming& framing, const DeviceSpec& layout, const std::vector<uint8_t>& written);

// FF AA zero-filled to the report length; behind a receiver after the command's report id.
std::vector<uint8_t> BusyReply(const ReportFraming& framing, const DeviceSpec& layout, const std::vector<uint8_t>& written);

}  // namespace devsim
