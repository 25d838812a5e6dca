#pragma once
// The uninstall of the gear menu: a narrow removal done in this process. It first stops everything
// that could write the user's data again (through UninstallHost, which the program implements),
// then removes the fixed list of entries of UninstallTargets.h without following links, leaves the
// program files, the system udev rule and the recent-file lists in place with a log line each, and
// finally has the program exit with status 0 without writing its settings again. No shell, no
// script, no other program is started, and no process is picked from a process list.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "zidi/RemoveTree.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "zidi/UninstallTargets.h"

namespace zidi {

// What the program does for the uninstall, called in this order from the uninstall's worker
// thread. Each stop returns once what it stops has stopped (or was given up on) and is called once.
class UninstallHost {
 public:
  virtual ~UninstallHost() = default;
  // The framework hub client: closed first, so a lost connection no longer starts the framework.
  virtual void stopHub() = 0;
  // FDUIService: ActivateAction("quit"), SIGTERM to the name's owner (same user) after 5 s.
  virtual void stopUIHost() = 0;
  // The web framework, only when this program started it (stopStartedFramework).
  virtual void stopFramework() = 0;
  // The in-process device service (and its config.json writes), the hardware monitor, the
  // permission gate's timers; settings with changes not yet written are synced now, so no
  // deferred QSettings write comes after the removal: nothing of this process writes a file
  // afterwards.
  virtual void stopServiceAndMonitor() = 0;
  // Every logger of the process writes to standard output from now on.
  virtual void logToStandardOutput() = 0;
  // Ends the process with status 0 without saving settings or running exit handlers
  // (exitAfterUninstall); in tests, records the call and returns.
  virtual void exitWithoutWritingSettings() = 0;
};

// One log line of the uninstall.
using UninstallLog = std::function<void(vesk::shared::LogLevel level, const std::string& line)>;

// Lines go to VESKLog::shared().
UninstallLog sharedUninstallLog();

struct RemovalSummary {
  std::size_t targetsGone = 0;  // entries of the plan no longer there (removed or never present)
  std::size_t targetsLeft = 0;  // entries (partly) left or skipped
};

// Removes what `plan` lists, for the user `owner`, logging every entry removed, skipped or left,
// and the things an uninstall leaves to the user.
RemovalSummary removeUserData(const UninstallPlan& plan, uid_t owner, const UninstallLog& log,
                              const RemovalLimits& limits = {});

// Flushes the log and standard output and ends the process with status 0 at once: no exit
// handlers, no destructors, so no QSettings sync, config store or log file opens anything again.
[[noreturn]] void exitAfterUninstall();

class Uninstaller {
 public:
  struct Options {
    EnvironmentLookup environment = &qyx::xdg::ProcessEnvironment;
    UninstallLog log = sharedUninstallLog();
    RemovalLimits limits;
  };

  explicit Uninstaller(UninstallHost& host);
  Uninstaller(UninstallHost& host, Options options);
  // Waits for a running uninstall (in tests; the real one ends the process).
  ~Uninstaller();
  Uninstaller(const Uninstaller&) = delete;
  Uninstaller& operator=(const Uninstaller&) = delete;

  // Starts the uninstall on a worker thread and returns at once; false, and nothing done, while
  // one is already running.
  bool runUninstall();
  bool running() const { return running_.load(); }

 private:
  void run();

  UninstallHost& host_;
  Options options_;
  std::atomic<bool> running_{false};
  std::mutex workerMutex_;  // guards worker_
  std::thread worker_;
};

}  // namespace zidi
