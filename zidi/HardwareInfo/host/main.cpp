// Runs the hardware value publisher on the session bus until SIGINT or SIGTERM. The tray
// application hosts the publisher in production; this host serves tests and the demo.
//   hardwareinfo-host [--root <folder>]   (readers read /proc and /sys under the folder)
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "HardwareInfo.h"
#include "SharedLibrary/Logger/VESKLog.h"

int main(int argc, char** argv) {
  std::string root = "/";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--root <folder>]\n", argv[0]);
      return 2;
    }
  }
  // Block the signals before any thread starts, so only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto center = platform::notify::DistributedCenter::Create();
  if (!center) {
    std::fprintf(stderr, "no session bus: %s\n", center.error().c_str());
    return 1;
  }
  zidi::MemoryDefaults defaults;
  zidi::Store store(defaults);
  auto smc = zidi::SMC::openConnection(root);
  zidi::SystemKit system(root);
  auto ticker = zidi::ThreadTicker::Create();
  {
    zidi::HardwareInfo publisher({root, center->get(), ticker, &store, smc.get(), &system});
    if (auto status = publisher.initialize(); !status) {
      std::fprintf(stderr, "cannot observe: %s\n", status.error().c_str());
      return 1;
    }
    std::printf("hardwareinfo-host ready\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  }
  ticker->stop();
  vesk::shared::VESKLog::flush();
  return 0;
}
