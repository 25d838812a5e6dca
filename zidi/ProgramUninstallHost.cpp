#include "zidi/ProgramUninstallHost.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "zidi/FrameworkStop.h"
#include "SharedLibrary/Logger/VESKLog.h"

namespace zidi {
namespace {

using vesk::shared::VESKLog;

// Runs `work` on the main thread (queued) and waits at most `limit` for it to call its `finished`;
// false when it did not finish in time. For the uninstall's worker thread: the main thread never
// waits for that thread, but it may have left its event loop already.
bool RunOnMainThread(QObject& context, std::function<void(std::function<void()> finished)> work,
                     std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  QMetaObject::invokeMethod(
      &context,
      [work = std::move(work), done] {
        auto once = std::make_shared<std::once_flag>();
        work([done, once] { std::call_once(*once, [&] { done->set_value(); }); });
      },
      Qt::QueuedConnection);
  return future.wait_for(limit) == std::future_status::ready;
}

}  // namespace

void ProgramUninstallHost::stopHub() {
  RunOnMainThread(*parts_.mainThread, [this](std::function<void()> finished) {
    parts_.stopHub();
    finished();
  }, std::chrono::seconds(5));
}

void ProgramUninstallHost::stopUIHost() {
  // The terminate's own grace is 5 s; a little more for its answer.
  RunOnMainThread(*parts_.mainThread, [this](std::function<void()> finished) { parts_.stopUIHost(finished); },
                  std::chrono::seconds(8));
}

void ProgramUninstallHost::stopFramework() {
  VESKLog::shared().info(std::string("Uninstall: the web framework: ") +
                         std::string(frameworkStopResultName(stopFrameworkIfStartedHere())));
}

void ProgramUninstallHost::stopServiceAndMonitor() {
  RunOnMainThread(*parts_.mainThread, [this](std::function<void()> finished) {
    parts_.stopGateAndMonitor();
    finished();
  }, std::chrono::seconds(5));
  parts_.stopService();
}

void ProgramUninstallHost::logToStandardOutput() { VESKLog::shared().disableLogToFile(); }

void ProgramUninstallHost::exitWithoutWritingSettings() { exitAfterUninstall(); }

}  // namespace zidi
