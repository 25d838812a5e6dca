// The whole uninstall on a fixture home whose paths hold spaces, quotes and dollar signs: what goes,
// what stays, the order of stops and removal, and the same in a real process watched by strace.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "zidi/FrameworkStop.h"
#include "zidi/Uninstall.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace zidi {
namespace {

namespace fs = std::filesystem;
using qyx::testing::Process;
using qyx::testing::TempDir;
using qyx::testing::WaitFor;
using qyx::testing::WriteFile;
using vesk::shared::LogLevel;

// lstat looks at the entry itself, so a symbolic link counts as present even when what it points
// to is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A home with every target of the uninstall and, beside them, what must survive it.
struct FixtureHome {
  // Members are initialised in the order they are declared, and each path below is built from dir
  // or home, so dir must stay first and home before the bases.
  TempDir dir{"zidi-uninstall"};
  // A shell would split or expand these characters, so a path that passed through one unquoted
  // would miss its target.
  std::string home = dir.path() + "/home 'q' \"d\" $HOME sp";
  std::string data = home + "/data $X";
  std::string cache = home + "/cache 'c'";
  std::string config = home + "/conf \"g\" `x`";
  // Beside home, not below it, so whatever lies here is out of bounds for the uninstall.
  std::string outside = dir.path() + "/outside";
  std::string runtime = dir.path() + "/run";

  FixtureHome() {
    // Folder targets get a file two levels down, so removing them takes a recursive walk and not a
    // single rmdir.
    for (const std::string& target : targets()) WriteFile(target + (isFolderTarget(target) ? "/inner/file" : ""), "x");
    WriteFile(data + "/VESK/config.json", "{\"enablelog\":6}");
    ::symlink(outside.c_str(), (data + "/VESK/link").c_str());
    // The link just made inside VESK points at the folder holding two of these survivors;
    // following it instead of deleting the link itself would lose them.
    for (const std::string& survivor : survivors()) WriteFile(survivor, "keep");
    ::mkdir(runtime.c_str(), 0700);
  }

  // The search covers the whole path, so a temporary or base folder with ".conf" or ".desktop" in
  // its name would turn the folder targets below it into plain files.
  static bool isFolderTarget(const std::string& path) {
    return path.find(".conf") == std::string::npos && path.find(".desktop") == std::string::npos;
  }

  // Holds 13 of the 14 targets. The settings folder config/vesk is missing on purpose, because
  // whether it goes depends on what else is in it; tests check it separately.
  std::vector<std::string> targets() const {
    return {home + "/.VESK",
            data + "/VESK",
            data + "/Ferrodock Zidi",
            data + "/vesk_framework",
            data + "/com.vesk.fdgearmac.ui",
            cache + "/com.vesk.fdgearmac.ui",
            config + "/vesk/com.vesk.fdgear.framework.conf",
            config + "/vesk/com.vesk.fdgearmac.conf",
            config + "/vesk/com.vesk.fdgearmac.ui.conf",
            config + "/autostart/com.vesk.fdgearmac.agent.desktop",
            config + "/autostart/com.vesk.fdgear.framework.agent.desktop",
            cache + "/Ferrodock Zidi",
            cache + "/FDUIService"};
  }

  // Mostly near misses: names that extend a target's name, such as VESK-old, and strangers sharing
  // a folder with targets, such as other.conf. A removal that matched by prefix or cleared a
  // shared folder would lose one of them.
  std::vector<std::string> survivors() const {
    return {outside + "/keep.txt",           outside + "/sub/keep.txt",
            data + "/VESK-old/keep.txt",     config + "/vesk/other.conf",
            config + "/autostart/other.desktop", home + "/.VESK-notes.txt",
            cache + "/com.vesk.fdgearmac.ui-other/keep.txt"};
  }

  // Both lookup() and environment() are built from this map, so a run inside the test and one in a
  // child process see the same home.
  std::map<std::string, std::string> variables() const {
    return {{"HOME", home},
            {"XDG_DATA_HOME", data},
            {"XDG_CACHE_HOME", cache},
            {"XDG_CONFIG_HOME", config},
            {"XDG_RUNTIME_DIR", runtime}};
  }

  EnvironmentLookup lookup() const {
    // The variables are copied into the lambda, so the lookup does not refer back to the fixture.
    return [values = variables()](const std::string& name) -> std::optional<std::string> {
      auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }

  // For a child: this process's environment with these variables in place of its own (and no
  // session bus).
  std::vector<std::string> environment() const {
    std::vector<std::string> extra;
    for (const auto& [name, value] : variables()) extra.push_back(name + "=" + value);
    // The fixture never creates this socket, so a connection attempt fails instead of reaching the
    // desktop session of whoever runs the tests.
    extra.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/no-bus");
    return qyx::testing::EnvironmentWith(extra);
  }

  bool allTargetsLeft() const {
    const std::vector<std::string> all = targets();
    return std::all_of(all.begin(), all.end(), [](const std::string& t) { return exists(t); });
  }
};

// Collects log lines under a mutex, since an Uninstaller logs from its worker thread while the
// test may be reading.
class CapturedLog {
 public:
  UninstallLog sink() {
    // The sink holds a pointer to this object, so the log must outlive the Uninstaller that writes
    // to it. Tests declare the log first for that reason.
    return [this](LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Counts lines that contain the part, so a line holding it twice still counts once, and a longer
  // path with the same beginning counts as well.
  std::size_t count(const std::string& part) {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records each call and whether the targets were all still there at that moment.
class RecordingHost final : public UninstallHost {
 public:
  explicit RecordingHost(std::function<bool()> targetsThere) : targetsThere_(std::move(targetsThere)) {}

  void stopHub() override {
    // The call is recorded before the wait, so a test can see that the worker has arrived while it
    // is still held here.
    record("hub");
    if (hubGate_) hubGate_->wait();
  }
  void stopUIHost() override { record("ui host"); }
  void stopFramework() override { record("framework"); }
  void stopServiceAndMonitor() override { record("service and monitor"); }
  void logToStandardOutput() override { record("log to standard output"); }
  void exitWithoutWritingSettings() override { record("exit"); }

  // Must be called before the uninstall starts, because stopHub() reads the gate without taking
  // the lock.
  void holdHub(std::shared_future<void> gate) { hubGate_ = std::move(gate); }
  std::vector<std::pair<std::string, bool>> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void record(const std::string& name) {
    // The file checks run before the lock is taken, so calls() is not held up by them.
    const bool there = targetsThere_();
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(name, there);
  }

  std::function<bool()> targetsThere_;
  std::optional<std::shared_future<void>> hubGate_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> calls_;
};

TEST(Uninstall, StopsTheWritersThenRemovesEveryTargetThenExits) {
  FixtureHome fixture;
  CapturedLog log;
  RecordingHost host([&] { return fixture.allTargetsLeft(); });
  {
    // The checks after this block do no waiting of their own: they rely on the Uninstaller's
    // destruction having waited for the worker to finish.
    Uninstaller uninstaller(host, {fixture.lookup(), log.sink(), {}});
    EXPECT_TRUE(uninstaller.runUninstall());
  }
  // The flag is true while all the fixture's targets exist, so this proves that every stop, and
  // the switch of the log, came before the first of them was removed. The false at exit means only
  // that at least one is gone; the loop below checks each.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"hub", true},          {"ui host", true}, {"framework", true}, {"service and monitor", true},
      {"log to standard output", true}, {"exit", false}};
  EXPECT_EQ(host.calls(), expected);
  for (const std::string& target : fixture.targets()) EXPECT_FALSE(exists(target)) << target;
  for (const std::string& survivor : fixture.survivors()) EXPECT_TRUE(exists(survivor)) << survivor;
  // other.conf is still in the settings folder, so the folder must stay although the program's own
  // files in it are gone.
  EXPECT_TRUE(exists(fixture.config + "/vesk"));
  EXPECT_EQ(log.count("Uninstall: left in place " + fixture.config + "/vesk: not empty"), 1u);
  // Exactly one line also shows that VESK-old, whose path begins the same way, was not reported as
  // removed.
  EXPECT_EQ(log.count("Uninstall: removed " + fixture.data + "/VESK"), 1u);
  EXPECT_EQ(log.count("Uninstall: skipped"), 0u);
  EXPECT_EQ(log.count("Uninstall: program files left in place"), 1u);
  EXPECT_EQ(log.count("Uninstall: system udev rule left in place"), 1u);
  EXPECT_EQ(log.count("Uninstall: recent-file lists left in place"), 1u);
}

TEST(Uninstall, RemovesTheSettingsFolderWhenNothingElseIsInIt) {
  FixtureHome fixture;
  ASSERT_TRUE(fs::remove(fixture.config + "/vesk/other.conf"));
  CapturedLog log;
  // Calls the removal directly on the test's own thread, with no host, so no stops and no exit are
  // involved.
  const RemovalSummary summary = removeUserData(planUninstall(fixture.lookup()), ::geteuid(), log.sink());
  EXPECT_FALSE(exists(fixture.config + "/vesk"));
  // The full table is 14 here: the 13 fixture targets plus the settings folder, which now ends up
  // empty.
  EXPECT_EQ(summary.targetsGone, std::size(kUninstallTargets));
  EXPECT_EQ(summary.targetsLeft, 0u);
  // A second run finds nothing and says nothing was removed.
  CapturedLog again;
  removeUserData(planUninstall(fixture.lookup()), ::geteuid(), again.sink());
  EXPECT_EQ(again.count("Uninstall: removed"), 0u);
}

TEST(Uninstall, LeavesADataHomeOutsideHome) {
  FixtureHome fixture;
  const std::string foreignData = fixture.outside + "/share";
  // One file under each of the four targets of the data base, so each has something to lose.
  for (const char* name : {"VESK/config.json", "Ferrodock Zidi/x.log", "vesk_framework/a", "com.vesk.fdgearmac.ui/b"}) {
    WriteFile(foreignData + "/" + name, "keep");
  }
  std::map<std::string, std::string> values = fixture.variables();
  values["XDG_DATA_HOME"] = foreignData;
  CapturedLog log;
  removeUserData(planUninstall([&](const std::string& n) -> std::optional<std::string> {
                   // The count comes first because operator[] would insert an empty value for an
                   // unknown name and make an unset variable look set.
                   if (!values.count(n)) return std::nullopt;
                   return values[n];
                 }),
                 ::geteuid(), log.sink());
  for (const char* name : {"VESK/config.json", "Ferrodock Zidi/x.log", "vesk_framework/a", "com.vesk.fdgearmac.ui/b"}) {
    EXPECT_TRUE(exists(foreignData + "/" + name)) << name;
  }
  EXPECT_EQ(log.count("XDG_DATA_HOME is outside HOME"), 4u);
  // The data folder inside HOME is not the one in force: left too.
  EXPECT_TRUE(exists(fixture.data + "/VESK"));
  EXPECT_FALSE(exists(fixture.home + "/.VESK"));
  EXPECT_FALSE(exists(fixture.cache + "/com.vesk.fdgearmac.ui"));
}

TEST(Uninstall, LinkedFolderOnTheWayIsNotFollowed) {
  FixtureHome fixture;
  // The cache base is a link to a folder outside HOME: nothing below it goes.
  WriteFile(fixture.outside + "/cache/com.vesk.fdgearmac.ui/keep.txt", "keep");
  // The real cache folder has to go first, since symlink() fails when the name is taken.
  fs::remove_all(fixture.cache);
  ASSERT_EQ(::symlink((fixture.outside + "/cache").c_str(), fixture.cache.c_str()), 0);
  CapturedLog log;
  removeUserData(planUninstall(fixture.lookup()), ::geteuid(), log.sink());
  EXPECT_TRUE(exists(fixture.outside + "/cache/com.vesk.fdgearmac.ui/keep.txt"));
  // The message names the component that is the link, not the target behind it. The full target
  // path in the text limits the match to one of the three cache targets.
  EXPECT_EQ(log.count("Uninstall: skipped " + fixture.cache + "/com.vesk.fdgearmac.ui: \"cache 'c'\" on the way is a "
                      "symbolic link or not a folder (not followed)"),
            1u);
  // The link blocks only the targets below it; those in the data folder are still removed.
  EXPECT_FALSE(exists(fixture.data + "/VESK"));
}

TEST(Uninstall, SecondRequestWhileRunningIsIgnored) {
  FixtureHome fixture;
  CapturedLog log;
  // What is left on disk does not matter in this test, so the check is a constant.
  RecordingHost host([] { return true; });
  std::promise<void> release;
  host.holdHub(release.get_future().share());
  {
    Uninstaller uninstaller(host, {fixture.lookup(), log.sink(), {}});
    EXPECT_TRUE(uninstaller.runUninstall());
    // Once the hub call is recorded the worker is inside stopHub() and held by the gate, so the
    // second request is certain to arrive during the run.
    ASSERT_TRUE(WaitFor([&] { return !host.calls().empty(); }));
    EXPECT_FALSE(uninstaller.runUninstall());
    EXPECT_TRUE(uninstaller.running());
    // Opened inside the block, because the Uninstaller's destruction waits for a worker that
    // cannot go on while the gate is shut.
    release.set_value();
  }
  const auto calls = host.calls();
  // Six calls are one full run: four stops, the switch of the log and the exit. A second run would
  // add more.
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.first == "exit"; }), 1);
  EXPECT_EQ(log.count("Uninstall: already running, request ignored"), 1u);
}

// The probe's process, its trace of every program it starts, and the processes around it.
TEST(Uninstall, RealProcessStartsNothingAndStopsOnlyItsOwnFramework) {
  if (::access("/usr/bin/strace", X_OK) != 0) QYX_SKIP_OR_FAIL("strace is not installed");
  FixtureHome fixture;
  // Programs whose names hold the product's names, none of them started by the uninstalled program.
  fs::create_directories(fixture.outside + "/bin");
  const std::string notes = fixture.outside + "/bin/Ferrodock Zidi notes";
  const std::string foreignFramework = fixture.outside + "/bin/VESK NodeJS Web Framework";
  fs::copy_file("/usr/bin/sleep", notes);
  fs::copy_file("/usr/bin/sleep", foreignFramework);
  std::optional<Process> notesProcess = Process::Start({notes, "60"});
  std::optional<Process> foreign = Process::Start({foreignFramework, "60"});
  // Runs the same executable as the foreign one, so neither name nor path tells them apart; only
  // the pid file does.
  std::optional<Process> ours = Process::Start({foreignFramework, "61"});
  ASSERT_TRUE(notesProcess && foreign && ours);
  ASSERT_TRUE(WaitFor([&] { return ProcessStartTime(ours->pid()).has_value(); }));
  // The start time is stored with the pid because the kernel reuses pids; the two together
  // identify one process.
  WriteFile(fixture.runtime + "/vesk/framework.pid",
            FormatFrameworkPidFile({ours->pid(), *ProcessStartTime(ours->pid())}));

  const std::string trace = fixture.dir.path() + "/execve.trace";
  // With -f strace also follows threads and children, so a program started from the worker thread
  // would show up in the trace.
  auto probe = Process::Start({"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-o", trace,
                               ZIDI_UNINSTALL_PROBE, "run"},
                              fixture.environment(), qyx::testing::Output::kCapture);
  ASSERT_TRUE(probe);
  const std::string out = probe->ReadAll(std::chrono::seconds(30));
  // strace passes on the probe's exit status. Zero rules out 4, the first request refused, and 3,
  // the uninstall not ending the process within its 30 seconds.
  EXPECT_EQ(probe->Wait(std::chrono::seconds(30)), 0) << out;

  // One program start only: the probe itself, by strace.
  std::ifstream traceFile(trace);
  std::vector<std::string> execs;
  for (std::string line; std::getline(traceFile, line);) {
    if (line.find("execve(") != std::string::npos) execs.push_back(line);
  }
  ASSERT_EQ(execs.size(), 1u) << ::testing::PrintToString(execs);
  EXPECT_NE(execs[0].find(std::string("execve(\"") + ZIDI_UNINSTALL_PROBE + "\""), std::string::npos) << execs[0];

  EXPECT_NE(out.find("second request ignored"), std::string::npos) << out;
  EXPECT_NE(out.find("stop framework: stopped"), std::string::npos) << out;
  EXPECT_NE(out.find("Uninstall: removed " + fixture.data + "/VESK"), std::string::npos) << out;
  for (const std::string& target : fixture.targets()) EXPECT_FALSE(exists(target)) << target;
  for (const std::string& survivor : fixture.survivors()) EXPECT_TRUE(exists(survivor)) << survivor;
  // Left alone, sleep would exit with 0 after 61 seconds, so -1 within five shows that it was
  // ended from outside.
  EXPECT_EQ(ours->Wait(std::chrono::seconds(5)), -1);
  // A zero timeout asks only about this moment; no value means the process is still running.
  EXPECT_FALSE(notesProcess->Wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(foreign->Wait(std::chrono::milliseconds(0)));
  // The log file was in use when the uninstall started: nothing opened it again.
  EXPECT_FALSE(exists(fixture.data + "/Ferrodock Zidi"));
  EXPECT_FALSE(exists(fixture.data + "/VESK/config.json"));
}

TEST(Uninstall, LeavesOtherFileSystemsMountedInsideATarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  FixtureHome fixture;
  const std::string bindSource = fixture.outside + "/bound";
  WriteFile(bindSource + "/keep.txt", "keep");
  struct Case {
    const char* kind;
    std::string point;
  } cases[] = {
      {"tmpfs", fixture.data + "/VESK/mounted"},
      {"tmpfs", fixture.data + "/com.vesk.fdgearmac.ui"},  // the target itself is a mount point
      {"bind", fixture.data + "/vesk_framework/a/bound"},  // same file system, but a mount of its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each run removes the user's data, possibly with the folders above the next mount point, so
    // they are created anew for each case.
    fs::create_directories(c.point);
    // The probe mounts in a namespace of its own, so the mounts disappear with it and the test has
    // nothing to unmount. The bind source is passed in every case, though the tmpfs one does not
    // use it.
    auto result = qyx::testing::RunProcess({ZIDI_UNINSTALL_PROBE, "mount", c.kind, c.point, bindSource},
                                           fixture.environment());
    if (result.exit_code == 2) QYX_SKIP_OR_FAIL("mount namespaces or mounts are not allowed here");
    ASSERT_EQ(result.exit_code, 0) << result.out;
    // The newlines on both sides make this match the probe's verdict as a whole line, not a word
    // inside a log line or path.
    EXPECT_NE(result.out.find("\nkept\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Uninstall: left in place " + c.point + ": on another file system"), std::string::npos)
        << result.out;
  }
  // Seen from the test's own namespace: had the removal gone through the bind mount, the file
  // would be missing here too.
  EXPECT_TRUE(exists(bindSource + "/keep.txt"));
}

}  // namespace
}  // namespace zidi
