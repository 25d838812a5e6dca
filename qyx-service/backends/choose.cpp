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
  return {&platform::hid::RealHidApi(), [] { return platform::hotplug::MakeUdevSource(); }};
}

}  // namespace

Backends ChooseBackends() {
  const char* simulator = std::getenv(kSimulatorEnv);
  if (simulator == nullptr || *simulator == '\0') return RealBackends();
#if defined(QYX_HAVE_DEVSIM_CLIENT)
  return {&devsim::ClientHidApi(), [socket = std::string(simulator)] { return devsim::ClientHotplugSource(socket); }};
#else
  QLOG_ERROR("%s is set, but this build has no device simulator client", kSimulatorEnv);
  return RealBackends();
#endif
}

}  // namespace qyx::service
