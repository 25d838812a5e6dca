#pragma once
// The machine's wake from sleep: logind's PrepareForSleep(false) on the system bus. A source calls
// its callback on a thread of its own once per resume; the caller hops to its own thread.
#include <functional>
#include <memory>

#include "qyx/result.h"

namespace platform::desktop {

class WakeSource {
 public:
  virtual ~WakeSource() = default;
  // Starts listening; `onWake` runs on the source's thread after each resume (never for the
  // announcement before sleep). Stops when the source is destroyed, which waits for a running
  // callback to return.
  virtual qyx::Status start(std::function<void()> onWake) = 0;
};

// org.freedesktop.login1.Manager.PrepareForSleep from org.freedesktop.login1 on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set). start() fails when the bus cannot be reached.
std::unique_ptr<WakeSource> MakeLogindWakeSource();

}  // namespace platform::desktop
