#include "qyx-service/backends/choose.h"

#include <cstdlib>
#include <string>

#include "platform/hotplug/udev_source.h"
#include "qyx/logger.h"

#if defined(QYX_HAVE_DEVSIM_CLIENT)
#include "devsim/client.h"
#endif

namespace qyx::service {
namespace {

constexpr char kSimulatorEnv[] = "VESK_DEVICE_SIMULATOR";

Backends RealBackends() {
  return {&platform::hid::RealHidApi(), [] { return platform::hotplug::MakeUdevSource(); },
          [] { return bluetooth::MakeBluezCentral(); }};
}

}  // namespace

Backends ChooseBackends() {
  const char* simulator = std::getenv(kSimulatorEnv);
  if (simulator == nullptr || *simulator == '\0') return RealBackends();
#if defined(QYX_HAVE_DEVSIM_CLIENT)
  Backends backends{&devsim::ClientHidApi(),
                    [socket = std::string(simulator)] { return devsim::ClientHotplugSource(socket); }, nullptr};
  // The simulator's Bluetooth peripherals live on a bus of its own; the central speaks BlueZ there.
  auto address = devsim::ClientBluezAddress(simulator);
  if (address.ok()) {
    backends.bluetooth = [address = *address] { return bluetooth::MakeBluezCentral(address); };
  } else {
    // Without the simulator's bus there is no Bluetooth at all: the system's is never reached.
    QLOG_ERROR("The device simulator offers no Bluetooth bus: %s", address.error().c_str());
    backends.bluetooth = [] { return std::shared_ptr<bluetooth::Central>(); };
  }
  return backends;
#else
  QLOG_ERROR("%s is set, but this build has no device simulator client", kSimulatorEnv);
  return RealBackends();
#endif
}

}  // namespace qyx::service
