// Runs the hardware value publisher on the session bus until SIGINT or SIGTERM. The tray
// application hosts the publisher in production; this host serves tests and the demo.
//   hardwareinfo-host [--root <folder>]   (readers read /proc and /sys under the folder)
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "zidi/HardwareInfo/HardwareMonitor.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "qyx/stop_signals.h"

namespace {

// Takes SIGINT and SIGTERM on a thread of its own from the first moment on. While the host sets
// up (a step may wait on the bus for many seconds) a signal ends the host at once: nothing is
// running that needs an orderly stop. Once the host runs, the first signal asks main for the
// orderly stop and a second one, should that stop hang, ends the host.
class SignalWaiter {
 public:
  SignalWaiter() : signals_(qyx::StopSignals::Catch::kBlocked, [this](int signal) { onSignal(signal); }) {}
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // From here on a signal asks for the orderly stop.
  void running() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stage_ == Stage::kSettingUp) stage_ = Stage::kRunning;
  }
  void waitForStop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopRequested_.wait(lock, [this] { return stage_ == Stage::kStopping; });
  }

 private:
  enum class Stage { kSettingUp, kRunning, kStopping };

  void onSignal(int signal) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stage_ == Stage::kRunning) {
        stage_ = Stage::kStopping;
        stopRequested_.notify_all();
        return;
      }
    }
    vesk::shared::VESKLog::flush();
    qyx::StopSignals::EndAsByDefault(signal);
  }

  std::mutex mutex_;  // guards stage_
  std::condition_variable stopRequested_;
  Stage stage_ = Stage::kSettingUp;
  qyx::StopSignals signals_;  // last: its watcher is joined before the members it uses go
};

}  // namespace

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
  SignalWaiter signals;

  auto center = platform::notify::DistributedCenter::Create();
  if (!center) {
    std::fprintf(stderr, "no session bus: %s\n", center.error().c_str());
    return 1;
  }
  zidi::MemoryDefaults defaults;
  zidi::Store store(defaults);
  {
    zidi::HardwareMonitor monitor(root, center->get(), &store);
    if (auto status = monitor.publisher.initialize(); !status) {
      std::fprintf(stderr, "cannot observe: %s\n", status.error().c_str());
      return 1;
    }
    signals.running();
    std::printf("hardwareinfo-host ready\n");
    std::fflush(stdout);
    signals.waitForStop();
  }
  vesk::shared::VESKLog::flush();
  return 0;
}
