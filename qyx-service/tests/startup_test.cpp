// Start-up: the stand-alone program's first lines, and a host's StartService with its log file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devsim/world.h"
#include "qyx-service/internal/pkg/hidapi/hid_access.h"
#include "log_capture.h"
#include "qyx/logger.h"
#include "qyx-service/service/startup_hooks.h"
#include "qyx-service/startup.h"
#include "qyx-service/api/api.h"
#include "qyx-service/websocket/websocket.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests use this line as the sign that a start got past the service lock: it must be absent
// whenever the lock is already held.
const char kBuildLine[] = "------ Service start build 2025-02-20 16:13 ------";

// A file that does not exist yet gives an empty list, so a test can poll the log before the
// service has created it.
std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Inodes of the listening TCP sockets this process holds.
std::set<std::string> ListeningSocketsOfThisProcess() {
  // First collects the socket inodes behind this process's descriptors, then keeps those that the
  // kernel's TCP tables show as listening. Both steps are needed because the tables also list
  // sockets of other processes.
  std::set<std::string> mine;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can close between listing and reading its link; the error code turns that into
    // a skipped entry instead of an exception.
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    // For "socket:[12345]", 14 characters long, this skips the 8 of the prefix and takes 14 - 9 =
    // 5, leaving "12345" without the closing bracket.
    if (!ec && target.rfind("socket:[", 0) == 0) mine.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> listening;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The inode is the tenth field when split at blanks, because the queue pair and the timer
      // pair are each joined by a colon and read as one word.
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // The state is in hexadecimal, and 0A means listening.
      if (state == "0A" && mine.count(inode) != 0) listening.insert(inode);
    }
  }
  return listening;
}

// The kernel keeps one entry here per thread, the calling one included. Tests compare a count from
// before a life with one from after it, so the absolute number does not matter.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Message of a console line: "<time> <LVL> <file:line> > <message>".
struct ConsoleLine {
  std::string level;
  std::string message;
};
// The zone pattern is pasted into the expression as it is, so it must not contain a capturing
// group: that would shift groups 1 and 2, the level and the message. A line that does not match as
// a whole gives nullopt.
std::optional<ConsoleLine> ParseConsole(const std::string& line, const std::string& zone_pattern) {
  static const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})";
  const std::regex form("^" + kTime + zone_pattern + R"( ([A-Z?]{3}) \S+:\d+ > (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return std::nullopt;
  return ConsoleLine{m[1], m[2]};
}

// The defaults also describe a program that could not be started: no output, not exited, code -1.
struct ProgramRun {
  std::string err;
  bool exited = false;  // ended by itself (else killed after enough lines or time)
  int exit_code = -1;
};

// Runs the stand-alone service in `root` with a private environment until it has written
// `lines` lines to standard error, ended, or 10 s passed; then ends its process group.
ProgramRun RunStandAlone(const fs::path& root, size_t lines) {
  qyx::testing::StartOptions options;
  options.env = std::vector<std::string>{
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "TZ=UTC",
      "PATH=/usr/bin:/bin",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
  };
  // The child gets just the variables listed here, so sanitizer options have to be passed on by
  // hand.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) options.env->push_back(std::string("ASAN_OPTIONS=") + asan);
  options.dir = root.string();
  options.output = qyx::testing::Output::kCaptureErrors;

  ProgramRun run;
  auto child = qyx::testing::Process::Start({QYX_SERVICE_BIN}, options);
  if (!child) return run;

  // One deadline covers all the lines together, so a slow but steady writer cannot stretch the run
  // beyond it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool eof = false;
  for (size_t got = 0; got < lines; ++got) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const auto line = child->ReadLine(left);
    if (!line) {
      // No line while time remains means the output ended; no line at the deadline means the
      // program is still running but quiet.
      eof = std::chrono::steady_clock::now() < deadline;
      run.err += child->ReadAll(0ms);  // a last line without its newline
      break;
    }
    run.err += *line + "\n";
  }
  std::optional<int> status;
  // Waiting makes sense just after the output has ended. A program that is still running gets no
  // wait and is ended by Stop below.
  if (eof) status = child->Wait(5s);
  child->Stop();
  // A negative status does not count as the program ending by itself, so exit_code then stays -1.
  run.exited = status && *status >= 0;
  run.exit_code = run.exited ? *status : -1;
  return run;
}

// The service lock of the data folder `data`, held as a running service holds it.
class HeldServiceLock {
 public:
  // Creates the folder if needed, since the lock may be taken before any service has run there.
  // The lock attempt does not block: if someone else has the lock, held() is false, and tests must
  // check it before relying on the lock.
  explicit HeldServiceLock(const fs::path& data) {
    fs::create_directories(data / "VESK");
    // Close-on-exec matters because a child that inherited this descriptor would share the lock
    // and could keep it alive after the destructor.
    fd_ = open((data / "VESK" / "qyx-service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldServiceLock() {
    // Closing the descriptor releases the lock; the file itself stays behind.
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

const char kAlreadyRunning[] = "Another qyx-service already runs for this user; this one ends";

TEST(StandAloneService, EndsAtOnceWhenAnotherServiceRunsForTheUser) {
  const qyx::testing::TempDir dir("qyx-startup");
  const fs::path root = dir.path();
  fs::create_directories(root / "home");
  {
    // The enclosing block limits how long the lock is held, so the second run below finds it free.
    const HeldServiceLock other(root / "data");
    ASSERT_TRUE(other.held());
    // The line limit is far above what a refused start is expected to write, so reading goes on
    // until the program ends and its exit status can be collected.
    const ProgramRun run = RunStandAlone(root, 1000);
    EXPECT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(kAlreadyRunning), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kBuildLine), std::string::npos) << run.err;
  }
  // Once the other one has gone, a service starts.
  const ProgramRun run = RunStandAlone(root, 2);
  // Here the run stops after two lines and the program is killed, so "not exited" means it was
  // still running at that point.
  EXPECT_FALSE(run.exited) << run.err;
  EXPECT_NE(run.err.find(kBuildLine), std::string::npos) << run.err;
}

TEST(StandAloneService, LogsTheBuildLineThenHidapiToStandardErrorAndWritesNoFile) {
  const qyx::testing::TempDir dir("qyx-startup");
  const fs::path root = dir.path();
  fs::create_directories(root / "home");
  const ProgramRun run = RunStandAlone(root, 2);

  std::istringstream lines(run.err);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // The child runs with TZ=UTC, so its times must end in "Z" and not in a numeric offset.
  const auto build = ParseConsole(first, "Z");
  ASSERT_TRUE(build.has_value()) << run.err;
  EXPECT_EQ(build->level, "INF");
  EXPECT_EQ(build->message, kBuildLine);
  const auto hid = ParseConsole(second, "Z");
  ASSERT_TRUE(hid.has_value()) << run.err;
  EXPECT_EQ(hid->level, "DBG");
  EXPECT_EQ(hid->message, "Success to init hidapi");

  // Home, data and config folders all lie below the root, so this walk would find the log file in
  // whichever of them it was written.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_NE(entry.path().filename(), "vesk.service.log") << entry.path();
  }
}

TEST(StandAloneService, UnreadableConfigEndsTheProgramWithStatusOne) {
  const qyx::testing::TempDir dir("qyx-startup");
  const fs::path root = dir.path();
  fs::create_directories(root / "home");
  fs::create_directories(root / "data" / "VESK");
  // The JSON is cut off in the middle, so it cannot be parsed.
  const std::string broken = "{\"port\": 14";
  std::ofstream(root / "data" / "VESK" / "config.json") << broken;
  const ProgramRun run = RunStandAlone(root, 1000);
  EXPECT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Failed to read config: "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(kBuildLine), std::string::npos);
  std::ifstream in(root / "data" / "VESK" / "config.json");
  // A config that cannot be read must stay byte for byte as it was, not be replaced by defaults.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
}

// Runs StartService inside the test process, with simulated devices and the user's folders moved
// to a temporary root. Environment, umask, simulator and API instance are shared by the whole
// process, so SetUp puts the simulator and paths into a known state before each test.
class HostStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<qyx::testing::TempDir>("qyx-startup");
    root_ = dir_->path();
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    unsetenv("VESK_DEVICE_SIMULATOR");
    devsim::World::Instance().Reset();
    qyx::hidapi::UseApi(devsim::World::Api());
    old_umask_ = umask(0);  // the file's mode must not depend on the mask
  }
  void TearDown() override {
    umask(old_umask_);
    devsim::World::Instance().Reset();
    dir_.reset();
  }
  // The host start writes its log here, while the stand-alone program must not create a file of
  // this name.
  fs::path LogFile() const { return root_ / "data" / "VESK" / "vesk.service.log"; }

  // Runs StartService on a thread; fails the test if it has not returned within `limit`.
  int64_t RunStartService(std::chrono::seconds limit,
                          const std::function<void(std::future<int64_t>&)>& while_running = {}) {
    // The explicit launch policy forces a real thread; a deferred call would not start until
    // get(), and the timed wait could not work.
    auto done = std::async(std::launch::async, [] { return StartService(); });
    // The callback runs on the test's thread while the service runs on its own. It gets the future
    // so that it can check that StartService has not returned yet.
    if (while_running) while_running(done);
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "StartService did not return";
      // get() below blocks until StartService returns, so after a time-out serving is shut down
      // first to keep the test from hanging.
      qyx::api::Shutdown();
    }
    return done.get();
  }

  std::unique_ptr<qyx::testing::TempDir> dir_;
  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(HostStartTest, FailingHidInitReturnsAtOnceAndBindsNoPort) {
  // The simulator's init now fails with this value, which shows up again in the logged message. It
  // applies to both lives in this test.
  devsim::World::Instance().FailInit(-1);
  testing::internal::CaptureStderr();
  // A failed init still gives 0, so the return value does not tell the host about it; the log
  // does.
  EXPECT_EQ(RunStartService(5s), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("------ Service exit ------"), std::string::npos);
  EXPECT_TRUE(ListeningSocketsOfThisProcess().empty());

  // A second life appends to the same file.
  EXPECT_EQ(RunStartService(5s), 0);

  struct stat st {};
  ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& line : ReadLines(LogFile())) {
    // The host's time zone is not fixed here, so both "Z" and an offset such as "+01:00" are
    // accepted. The group is non-capturing, as ParseConsole needs.
    const auto parsed = ParseConsole(line, R"((?:Z|[+-]\d{2}:\d{2}))");
    ASSERT_TRUE(parsed.has_value()) << line;
    got.emplace_back(parsed->level, parsed->message);
  }
  // Two lives with two lines each. The full comparison also proves that the second life did not
  // truncate the file and that the exit line, seen on standard error above, is not in it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"INF", kBuildLine},
      {"ERR", "Failed to init hidapi: hid_init() returned -1"},
      {"INF", kBuildLine},
      {"ERR", "Failed to init hidapi: hid_init() returned -1"},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(HostStartTest, UnreadableConfigIsLoggedAndTheHostCarriesOn) {
  fs::create_directories(root_ / "data" / "VESK");
  const std::string broken = "not json";
  std::ofstream(root_ / "data" / "VESK" / "config.json") << broken;
  // Makes the life end by itself right after the config step, so the test needs no shutdown.
  devsim::World::Instance().FailInit(-1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunStartService(5s), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to read config: "), std::string::npos) << err;
  // Unlike the stand-alone program, which ends with status 1 before this line, the host start logs
  // the failure and goes on.
  EXPECT_NE(err.find(kBuildLine), std::string::npos) << err;
  std::ifstream in(root_ / "data" / "VESK" / "config.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
}

TEST_F(HostStartTest, SecondStartWhileALifeRunsReturnsAtOnce) {
  auto first = std::async(std::launch::async, [] { return StartService(); });
  // Without this wait, either of the two calls could be the one that gets to serve. The port is
  // also read only once serving has begun.
  ASSERT_TRUE(qyx::api::Instance().WaitServing(10s));
  const int port = qyx::api::Instance().port();
  // The first life's lines are written by the logger's thread: out before the capture starts.
  qyx::log::Flush();
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  // Called directly on the test's thread: if it began a second life, it would block here.
  EXPECT_EQ(StartService(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(kAlreadyRunning), std::string::npos) << err;
  EXPECT_EQ(err.find(kBuildLine), std::string::npos) << err;
  // The first life goes on serving, and logging to its file.
  EXPECT_EQ(qyx::api::Instance().port(), port);
  // A time-out is the wanted result: the first call has not returned.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  int in_file = 0;
  // Each matching line adds 1. The refused call logs through the logger of the running life, so
  // its message appears in that life's file exactly once.
  for (const auto& line : ReadLines(LogFile())) in_file += line.find(kAlreadyRunning) != std::string::npos;
  EXPECT_EQ(in_file, 1);
  qyx::api::Shutdown();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
}

TEST_F(HostStartTest, AnotherServiceOfTheUserMakesStartServiceReturnWithoutServing) {
  // Stands in for a service in another process. A flock belongs to the opened file, not to the
  // process, so a second open of the same file conflicts even from in here.
  const HeldServiceLock other(root_ / "data");
  ASSERT_TRUE(other.held());
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunStartService(5s), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(kAlreadyRunning), std::string::npos) << err;
  EXPECT_TRUE(ListeningSocketsOfThisProcess().empty());
}

TEST_F(HostStartTest, LifeEndsWhenServingStopsAndTheExitLineNeverReachesTheFile) {
  qyx::websocket::Init();  // the WebSocket endpoint serves for the whole process, beyond one life
  qyx::websocket::WaitStarted();
  // Counted after the WebSocket endpoint is up, so its lasting threads are part of the baseline
  // and are not mistaken for leftovers.
  const size_t threads_before = ThreadCount();
  const int64_t result = RunStartService(20s, [&](std::future<int64_t>& done) {
    // The hidapi line in the file shows that the life got past device set-up. Shutting down before
    // that would test a different path.
    ASSERT_TRUE(qyx::testing::WaitFor([&] {
      for (const auto& line : ReadLines(LogFile())) {
        if (line.find("> Success to init hidapi") != std::string::npos) return true;
      }
      return false;
    }, 10s));
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "returned before serving ended";
    qyx::api::Shutdown();
  });
  EXPECT_EQ(result, 0);
  // Nothing of that life keeps running: its tasks, monitor and server threads were joined.
  EXPECT_TRUE(qyx::testing::WaitFor([&] { return ThreadCount() == threads_before; }, 2s))
      << ThreadCount() << " threads, " << threads_before << " before";
  const auto lines = ReadLines(LogFile());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find(kBuildLine), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find("------ Service exit ------"), std::string::npos) << line;
}

// A host that runs the service in-process stops it with one call, which returns only once the
// life has ended: StartService has returned and nothing of that life runs any more.
TEST_F(HostStartTest, StopServiceReturnsOnceTheLifeHasEnded) {
  qyx::websocket::Init();  // the WebSocket endpoint serves for the whole process, beyond one life
  qyx::websocket::WaitStarted();
  const size_t threads_before = ThreadCount();
  // Capturing starts before the life does, so it covers all that the life writes up to its exit
  // line.
  testing::internal::CaptureStderr();
  auto life = std::async(std::launch::async, [] { return StartService(); });
  // Makes sure there is a serving life to stop; otherwise the call below would take the no-life
  // path tested at the end.
  ASSERT_TRUE(qyx::api::Instance().WaitServing(10s));
  qyx::StopService();
  // The call's last line is out (and flushed) before StopService returns.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("------ Service exit ------"), std::string::npos) << err;
  ASSERT_EQ(life.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(life.get(), 0);
  EXPECT_TRUE(qyx::testing::WaitFor([&] { return ThreadCount() == threads_before; }, 2s))
      << ThreadCount() << " threads, " << threads_before << " before";
  // Called again with no life running, it returns at once; the next life then ends as soon as it
  // would serve.
  qyx::StopService();
  // Nothing here calls Shutdown, so returning within the limit proves that the earlier stop
  // request was remembered.
  EXPECT_EQ(RunStartService(10s), 0);
}

}  // namespace
