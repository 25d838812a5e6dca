// The uninstall in a process of its own, for tests that watch a real process.
//   zidi-uninstall-probe run
//     Runs the uninstall as the program does (worker thread, the logger switched to standard
//     output, exit without exit handlers), asking for it twice; the web framework is the one
//     recorded in $XDG_RUNTIME_DIR/vesk/framework.pid.
//   zidi-uninstall-probe mount tmpfs|bind <mount point> [<bind source>]
//     In a mount namespace of its own, mounts at <mount point> (a tmpfs holding keep.txt, or a bind
//     mount of <bind source>), removes the user's data and prints "kept" when <mount point>/keep.txt
//     is still there, else "gone". Exit status 2 when the mount cannot be made here.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "zidi/FrameworkStop.h"
#include "zidi/Uninstall.h"

namespace {

using vesk::shared::LogLevel;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class ProbeHost final : public zidi::UninstallHost {
 public:
  void stopHub() override { say("stop hub"); }
  void stopUIHost() override { say("stop UI host"); }
  void stopFramework() override {
    say(std::string("stop framework: ") + std::string(zidi::frameworkStopResultName(zidi::stopFrameworkIfStartedHere())));
  }
  void stopServiceAndMonitor() override { say("stop service and monitor"); }
  void logToStandardOutput() override { vesk::shared::VESKLog::shared().disableLogToFile(); }
  void exitWithoutWritingSettings() override { zidi::exitAfterUninstall(); }
};

int run() {
  vesk::shared::SetApplicationIdentifier("com.vesk.fdgearmac");
  vesk::shared::VESKLog::shared().info("probe started");
  ProbeHost host;
  zidi::Uninstaller uninstaller(host);
  if (!uninstaller.runUninstall()) return 4;
  if (!uninstaller.runUninstall()) say("second request ignored");
  std::this_thread::sleep_for(std::chrono::seconds(30));
  return 3;  // the uninstall ends the process long before this
}

int mountAndRemove(const std::string& kind, const std::string& point, const std::string& source) {
  if (::unshare(CLONE_NEWNS) != 0) return 2;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
  if (kind == "tmpfs") {
    if (::mount("probe", point.c_str(), "tmpfs", 0, "size=64k") != 0) return 2;
    std::ofstream(point + "/keep.txt") << "keep";
  } else if (::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return 2;
  }
  const zidi::UninstallPlan plan = zidi::planUninstall(&qyx::xdg::ProcessEnvironment);
  zidi::removeUserData(plan, ::geteuid(), [](LogLevel, const std::string& line) { say(line); });
  struct stat st {};
  say(::lstat((point + "/keep.txt").c_str(), &st) == 0 ? "kept" : "gone");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run" && argc == 2) return run();
  if (mode == "mount" && argc >= 4) return mountAndRemove(argv[2], argv[3], argc > 4 ? argv[4] : "");
  std::fprintf(stderr, "usage: %s run | mount tmpfs|bind <mount point> [<bind source>]\n", argv[0]);
  return 64;
}
