/*
 * Carries out the uninstall on one worker thread: stop the host's writers, plan the targets,
 * remove them, log what stays, then have the host exit. runUninstall() admits one run at a time
 * through an atomic flag, and run() performs the steps in order. removeUserData() opens HOME once,
 * walks from it to each target's folder and leaves the removal itself to removeTree(). Each target
 * adds to exactly one count of the summary, gone or left.
 */
#include "zidi/Uninstall.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits.h>
#include "qyx/thread_name.h"
#include "qyx/unique_fd.h"

namespace zidi {
namespace {

using vesk::shared::LogLevel;

using Fd = qyx::UniqueFd;

// Walks down from HOME through `folders`, never through a link; the folder's descriptor, or
// nothing with the reason (empty reason: a folder on the way does not exist).
Fd openFolders(int home, const std::vector<std::string>& folders, std::string& reason) {
  // Works on a duplicate, so the caller's HOME descriptor stays open for the next target; with no
  // folders to walk, the duplicate itself is the result.
  Fd current(::fcntl(home, F_DUPFD_CLOEXEC, 0));
  for (const std::string& name : folders) {
    Fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ENOENT) {
        // The empty reason tells removeUserData() that the target cannot exist either, so it
        // counts as gone, not as skipped.
        reason.clear();
      } else if (errno == ELOOP || errno == ENOTDIR) {
        reason = "\"" + name + "\" on the way is a symbolic link or not a folder (not followed)";
      } else {
        reason = "\"" + name + "\" on the way cannot be opened: " + std::strerror(errno);
      }
      return Fd();
    }
    current = std::move(next);
  }
  return current;
}

std::string programFolder() {
  char path[PATH_MAX];
  // readlink() writes no terminating zero, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "unknown";
  std::string program(path, static_cast<std::size_t>(length));
  const std::size_t slash = program.rfind('/');
  // "/opt/app/bin/zidi" gives "/opt/app/bin"; a program directly under the root, such as "/zidi",
  // keeps its whole path.
  return slash == std::string::npos || slash == 0 ? program : program.substr(0, slash);
}

// What an uninstall by one user does not touch, said once in the log.
void logLeftForTheUser(const UninstallLog& log) {
  log(LogLevel::info, "Uninstall: program files left in place (" + programFolder() +
                          "): remove the package with the package manager, or delete the build tree");
  log(LogLevel::info,
      "Uninstall: system udev rule left in place (70-vesk.rules in /etc/udev/rules.d or /usr/lib/udev/rules.d): "
      "removing it needs root");
  log(LogLevel::info, "Uninstall: recent-file lists left in place (recently-used.xbel is shared by every program)");
}

}  // namespace

UninstallLog sharedUninstallLog() {
  return [](LogLevel level, const std::string& line) {
    // The file and line recorded are those of this lambda, the same for every uninstall message.
    vesk::shared::VESKLog::shared().log(level, line, __FILE__, __LINE__);
  };
}

RemovalSummary removeUserData(const UninstallPlan& plan, uid_t owner, const UninstallLog& log,
                              const RemovalLimits& limits) {
  RemovalSummary summary;
  for (const SkippedTarget& skipped : plan.skipped) {
    log(LogLevel::error, "Uninstall: skipped " + skipped.path + ": " + skipped.reason);
    // Entries the plan itself refused count as left, even when it holds no targets.
    ++summary.targetsLeft;
  }
  if (!plan.targets.empty()) {
    // HOME itself is followed: it is the user's own choice of home, whatever it is reached by.
    Fd home(::open(plan.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The error text is taken at once, because the logging in the loop may change errno.
    const std::string homeError = home.valid() ? "" : std::strerror(errno);
    for (const PlannedTarget& target : plan.targets) {
      if (!home.valid()) {
        log(LogLevel::error, "Uninstall: skipped " + target.path + ": HOME cannot be opened: " + homeError);
        ++summary.targetsLeft;
        continue;
      }
      std::string reason;
      Fd folder = openFolders(home.get(), target.folders, reason);
      if (!folder.valid()) {
        if (reason.empty()) {
          ++summary.targetsGone;
          continue;
        }
        log(LogLevel::error, "Uninstall: skipped " + target.path + ": " + reason);
        ++summary.targetsLeft;
        continue;
      }
      const RemovalReport report =
          removeTree(folder.get(), target.name, target.path, owner, target.onlyIfEmpty, limits);
      if (report.gone) {
        ++summary.targetsGone;
        // Gone with nothing removed means the entry was never there, which is counted but not
        // logged.
        if (report.removed > 0) log(LogLevel::info, "Uninstall: removed " + target.path);
        continue;
      }
      // A target counts once here, however many entries below it stayed.
      ++summary.targetsLeft;
      for (const std::string& line : report.left) log(LogLevel::info, "Uninstall: left in place " + line);
      // With 130 entries left and 100 lines kept, this reports 30 more.
      if (report.leftCount > report.left.size()) {
        log(LogLevel::info, "Uninstall: left in place below " + target.path + ": " +
                                std::to_string(report.leftCount - report.left.size()) + " more entries");
      }
    }
  }
  logLeftForTheUser(log);
  return summary;
}

void exitAfterUninstall() {
  // _exit() flushes no stdio buffers, so anything still held in them has to go out first.
  vesk::shared::VESKLog::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

Uninstaller::Uninstaller(UninstallHost& host) : Uninstaller(host, Options{}) {}

Uninstaller::Uninstaller(UninstallHost& host, Options options) : host_(host), options_(std::move(options)) {}

Uninstaller::~Uninstaller() {
  // run() never takes workerMutex_, so holding it during the join cannot deadlock.
  std::lock_guard<std::mutex> lock(workerMutex_);
  if (worker_.joinable()) worker_.join();
}

bool Uninstaller::runUninstall() {
  std::lock_guard<std::mutex> lock(workerMutex_);
  // exchange() sets the flag and reads its old value in one step; a refused request leaves the
  // running worker alone.
  if (running_.exchange(true)) {
    options_.log(LogLevel::info, "Uninstall: already running, request ignored");
    return false;
  }
  // A finished run (only in tests: a real run ends the process) is collected first.
  if (worker_.joinable()) worker_.join();
  // Assigning to a std::thread that is still joinable would terminate the process, hence the join
  // before it.
  worker_ = std::thread([this] {
    qyx::NameThisThread("uninstall");
    run();
  });
  return true;
}

void Uninstaller::run() {
  const UninstallLog& log = options_.log;
  log(LogLevel::info, "Uninstall: stopping the programs that write the user's data");
  // The log file comes last, so the earlier stops can still write to it, yet before the removal,
  // so later lines do not go to a file again.
  const std::pair<const char*, void (UninstallHost::*)()> stops[] = {
      {"hub client", &UninstallHost::stopHub},
      {"FDUIService", &UninstallHost::stopUIHost},
      {"web framework", &UninstallHost::stopFramework},
      {"device service and hardware monitor", &UninstallHost::stopServiceAndMonitor},
      {"log file", &UninstallHost::logToStandardOutput},
  };
  for (const auto& [what, stop] : stops) {
    // A stop that throws a std::exception is logged, and the remaining stops and the removal still
    // follow.
    try {
      (host_.*stop)();
    } catch (const std::exception& error) {
      log(LogLevel::error, std::string("Uninstall: stopping the ") + what + " failed: " + error.what());
    }
  }
  const UninstallPlan plan = planUninstall(options_.environment);
  // The effective user is the owner passed down, so entries of other users stay in place.
  const RemovalSummary summary = removeUserData(plan, ::geteuid(), log, options_.limits);
  log(LogLevel::info, "Uninstall: done (" + std::to_string(summary.targetsGone) + " entries gone, " +
                          std::to_string(summary.targetsLeft) + " left or skipped); exiting");
  host_.exitWithoutWritingSettings();
  // Reached only when the host's exit returns, as in tests; a later runUninstall() can then start
  // again.
  running_.store(false);
}

}  // namespace zidi
