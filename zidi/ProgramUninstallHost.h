#pragma once
// The program's side of the uninstall: what the gear menu's uninstall stops, in its order, called
// from the uninstall's worker thread. The hub, the UI host and the gate belong to the main thread:
// each runs there (queued) while the worker waits a bounded time; the service stops on the worker.
#include <functional>

#include <QObject>

#include "zidi/Uninstall.h"

namespace zidi {

class ProgramUninstallHost final : public UninstallHost {
 public:
  struct Parts {
    QObject* mainThread = nullptr;
    std::function<void()> stopHub;                                  // on the main thread
    std::function<void(std::function<void()> finished)> stopUIHost;  // on the main thread
    std::function<void()> stopGateAndMonitor;                        // on the main thread
    std::function<void()> stopService;                               // on the calling thread
  };
  explicit ProgramUninstallHost(Parts parts) : parts_(std::move(parts)) {}

  void stopHub() override;
  void stopUIHost() override;
  void stopFramework() override;
  void stopServiceAndMonitor() override;
  void logToStandardOutput() override;
  void exitWithoutWritingSettings() override;

 private:
  Parts parts_;
};

}  // namespace zidi
