#pragma once
// One process per user: the application's well-known name on the session bus decides. The first
// process to own the name runs; a later one either asks the running one to come forward (Activate)
// or leaves quietly. A relaunch keeps asking for the name for a while, since its predecessor may
// still be ending.
#include <QString>

#include <chrono>
#include <functional>

#include "platform/desktop/application_bus.h"

namespace platform::desktop {

enum class InstanceClaim {
  first,    // this process owns the name: it runs
  noBus,    // no session bus (or the bus refused): it runs without the check
  running,  // another process owns the name: this start ends
  stopped,  // a stop was asked while waiting for the name: this start ends
};

struct SingleInstanceRequest {
  QString name;  // the well-known name
  QString path;  // the running instance's org.freedesktop.Application object
  // Whether a start that finds the name taken calls Activate on the running instance.
  bool activateRunning = true;
  // With activateRunning: `activated` hears the answer later and the claim returns at once; without
  // it the claim waits at most activateWait for the answer (in a local event loop).
  std::function<void(bool answered)> activated;
  std::chrono::milliseconds activateWait{800};
  // A relaunch: how long to keep asking while the name is taken, a pause between the asks, and a
  // stop asked meanwhile (polled between them).
  std::chrono::milliseconds nameWait{0};
  std::chrono::milliseconds retryPause{100};
  std::function<bool()> stopRequested;
};

// Claims `request.name` on `bus` (on the Qt main thread; it blocks for at most nameWait plus
// activateWait).
InstanceClaim ClaimSingleInstance(ApplicationBus& bus, const SingleInstanceRequest& request);

}  // namespace platform::desktop
