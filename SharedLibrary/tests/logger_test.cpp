#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/tests/recording_log.h"
#include "qyx/logger.h"
#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"

namespace vesk::shared {
namespace {

using namespace std::chrono_literals;
using test::RecordingWriter;
using test::ScopedEnv;
using test::TempDir;

// 2024-06-03 12:05:09 UTC.
const auto kNoon = std::chrono::system_clock::from_time_t(1717416309);

struct PrefixCase {
  const char* tz;
  LogLevel level;
  const char* file;
  unsigned line;
  std::optional<std::string> category;
  const char* expected;
};

TEST(LogPrefix, FormsOfTheLinePrefix) {
  const PrefixCase cases[] = {
      {"XXX-2", LogLevel::info, "/src/app/main.cpp", 52, std::nullopt, "2024-06-03T14:05:09+02:00 INF main.cpp:52"},
      {"UTC0", LogLevel::debug, "main.cpp", 7, std::nullopt, "2024-06-03T12:05:09Z DBG main.cpp:7"},
      {"EST5", LogLevel::error, "a//b/reader.cpp/", 1, std::nullopt, "2024-06-03T07:05:09-05:00 ERR reader.cpp:1"},
      {"IST-5:30", LogLevel::info, "x.mm", 3, std::nullopt, "2024-06-03T17:35:09+05:30 INF x.mm:3"},
      {"XXX-2", LogLevel::info, "Kit/SystemKit.cpp", 10, std::string("SystemKit"),
       "2024-06-03T14:05:09+02:00 INF SystemKit.cpp:10 [SystemKit]"},
      // No file name: the file part is left out.
      {"XXX-2", LogLevel::info, "", 52, std::nullopt, "2024-06-03T14:05:09+02:00 INF"},
      {"XXX-2", LogLevel::error, "///", 52, std::string("c"), "2024-06-03T14:05:09+02:00 ERR [c]"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(FormatLogPrefix(kNoon, c.level, c.file, c.line, c.category), c.expected) << c.tz << " " << c.file;
  }
}

TEST(LogPrefix, LevelTagsAndValues) {
  EXPECT_EQ(LogLevelTag(LogLevel::debug), "DBG");
  EXPECT_EQ(LogLevelTag(LogLevel::info), "INF");
  EXPECT_EQ(LogLevelTag(LogLevel::error), "ERR");
  EXPECT_EQ(static_cast<int>(LogLevel::debug), 0);
  EXPECT_EQ(static_cast<int>(LogLevel::info), 1);
  EXPECT_EQ(static_cast<int>(LogLevel::error), 2);
}

// A logger world of fakes: two recording writers, a fake centre, a fixed clock and a stand-in
// for the shared logger that writes the marker lines.
class VESKLogTest : public ::testing::Test {
 protected:
  VESKLog::Environment environment(bool fileConfigured = false) {
    VESKLog::Environment env;
    env.standardOutput = [this] { return std::static_pointer_cast<Writer>(stdout_); };
    env.file = [this] { return std::static_pointer_cast<Writer>(file_); };
    env.fileLoggingConfigured = [fileConfigured] { return fileConfigured; };
    env.center = [this] { return &center_; };
    env.clock = [] { return kNoon; };
    env.markerLogger = [this] { return main_.get(); };
    return env;
  }
  void makeMain(bool fileConfigured = false) {
    main_ = std::make_unique<VESKLog>(std::nullopt, environment(fileConfigured));
  }

  ScopedEnv tz_{"TZ", "XXX-2"};
  std::shared_ptr<RecordingWriter> stdout_ = std::make_shared<RecordingWriter>();
  std::shared_ptr<RecordingWriter> file_ = std::make_shared<RecordingWriter>();
  platform::notify::FakeCenter center_;
  std::unique_ptr<VESKLog> main_;
};

TEST_F(VESKLogTest, WholeLineGoesToStandardOutputByDefault) {
  makeMain();
  main_->log(LogLevel::info, "hello", "/home/u/src/main.cpp", 52);
  main_->log(LogLevel::debug, "", "main.cpp", 53);
  VESKLog category(std::string("SystemKit"), environment());
  category.log(LogLevel::error, "no sensor", "Kit/SystemKit.cpp", 9);
  VESKLog::flush();
  EXPECT_EQ(stdout_->lines(), (std::vector<std::string>{
                                  "2024-06-03T14:05:09+02:00 INF main.cpp:52 hello\n",
                                  "2024-06-03T14:05:09+02:00 DBG main.cpp:53 \n",
                                  "2024-06-03T14:05:09+02:00 ERR SystemKit.cpp:9 [SystemKit] no sensor\n",
                              }));
  EXPECT_TRUE(file_->lines().empty());
}

// Outside text (a hub frame, a model number) cannot write a line of its own or a raw NUL, and a
// huge value is cut.
TEST_F(VESKLogTest, AForgedLineStaysInsideItsMessage) {
  makeMain();
  main_->log(LogLevel::info,
             "modelNumber 67\n2026-12-17T00:00:00Z ERR Uninstall.cpp:64 Uninstall: removed /home/user/Documents",
             "m.cpp", 1);
  main_->log(LogLevel::info, std::string("modelNumber 67\0" "87", 17), "m.cpp", 2);
  main_->log(LogLevel::info, "action " + std::string(100 * 1024, 'a'), "m.cpp", 3);
  VESKLog::flush();
  const auto lines = stdout_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "2024-06-03T14:05:09+02:00 INF m.cpp:1 modelNumber 67\\n2026-12-17T00:00:00Z ERR Uninstall.cpp:64 "
            "Uninstall: removed /home/user/Documents\n");
  EXPECT_EQ(lines[1], "2024-06-03T14:05:09+02:00 INF m.cpp:2 modelNumber 67\\x0087\n");
  EXPECT_LT(lines[2].size(), qyx::log::kMaxMessageBytes + 100);
  EXPECT_NE(lines[2].find("aaa...(102407 bytes in all)\n"), std::string::npos);
}

TEST_F(VESKLogTest, HelpersFillInTheCallersFileAndLine) {
  makeMain();
  const unsigned line = __LINE__ + 1;
  main_->info("from the helper");
  VESK_LOG_ERROR(*main_, "from the macro");
  VESKLog::flush();
  auto lines = stdout_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2024-06-03T14:05:09+02:00 INF logger_test.cpp:" + std::to_string(line) + " from the helper\n");
  EXPECT_EQ(lines[1],
            "2024-06-03T14:05:09+02:00 ERR logger_test.cpp:" + std::to_string(line + 1) + " from the macro\n");
}

TEST_F(VESKLogTest, ConfiguredFileLoggingStartsOnTheFile) {
  makeMain(/*fileConfigured=*/true);
  main_->log(LogLevel::info, "first", "x.cpp", 1);
  VESKLog::flush();
  EXPECT_EQ(file_->lines(), std::vector<std::string>{"2024-06-03T14:05:09+02:00 INF x.cpp:1 first\n"});
  EXPECT_TRUE(stdout_->lines().empty());
}

TEST_F(VESKLogTest, EnableSwitchesToTheFileAndMarksItThere) {
  makeMain();
  main_->log(LogLevel::info, "before", "m.cpp", 1);
  center_.deliver(kLogEnableNotification);
  main_->log(LogLevel::info, "after", "m.cpp", 2);
  VESKLog::flush();
  ASSERT_EQ(stdout_->lines().size(), 1u);
  EXPECT_NE(stdout_->lines()[0].find(" before\n"), std::string::npos);
  auto file = file_->lines();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[0].find(" INF VESKLog.cpp:"), std::string::npos) << file[0];
  EXPECT_NE(file[0].find(" === Enable Log ===\n"), std::string::npos) << file[0];
  EXPECT_EQ(file[1], "2024-06-03T14:05:09+02:00 INF m.cpp:2 after\n");
}

TEST_F(VESKLogTest, DisableMarksTheFileThenReturnsToStandardOutput) {
  makeMain(/*fileConfigured=*/true);
  center_.deliver(kLogDisableNotification);
  main_->log(LogLevel::info, "after", "m.cpp", 2);
  VESKLog::flush();
  ASSERT_EQ(file_->lines().size(), 1u);
  EXPECT_NE(file_->lines()[0].find(" === Disable Log ===\n"), std::string::npos);
  EXPECT_EQ(stdout_->lines(), std::vector<std::string>{"2024-06-03T14:05:09+02:00 INF m.cpp:2 after\n"});
}

TEST_F(VESKLogTest, EveryLiveLoggerSwitchesAndMarksOnceThroughTheSharedOne) {
  makeMain();
  auto a = std::make_unique<VESKLog>(std::string("A"), environment());
  auto b = std::make_unique<VESKLog>(std::string("B"), environment());
  center_.deliver(kLogEnableNotification);
  a->log(LogLevel::debug, "a", "a.cpp", 1);
  b->log(LogLevel::debug, "b", "b.cpp", 1);
  VESKLog::flush();
  auto file = file_->lines();
  ASSERT_EQ(file.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(file[i].find(" === Enable Log ===\n"), std::string::npos);
    EXPECT_EQ(file[i].find('['), std::string::npos) << "marker lines carry no category: " << file[i];
  }
  EXPECT_EQ(file[3], "2024-06-03T14:05:09+02:00 DBG a.cpp:1 [A] a\n");
  EXPECT_EQ(file[4], "2024-06-03T14:05:09+02:00 DBG b.cpp:1 [B] b\n");

  // A destroyed logger stops observing.
  b.reset();
  EXPECT_EQ(center_.observerCount(kLogEnableNotification), 2u);
  EXPECT_EQ(center_.observerCount(kLogDisableNotification), 2u);
}

TEST_F(VESKLogTest, LinesOfOneThreadKeepTheirOrder) {
  makeMain();
  constexpr int kLines = 2000;
  std::thread other([this] {
    VESKLog logger(std::string("other"), environment());
    for (int i = 0; i < kLines; ++i) logger.log(LogLevel::debug, "o" + std::to_string(i), "o.cpp", 1);
  });
  for (int i = 0; i < kLines; ++i) main_->log(LogLevel::debug, "m" + std::to_string(i), "m.cpp", 1);
  other.join();
  VESKLog::flush();
  int nextMain = 0;
  int nextOther = 0;
  for (const auto& line : stdout_->lines()) {
    auto space = line.rfind(' ');
    std::string message = line.substr(space + 1, line.size() - space - 2);
    if (message[0] == 'm') {
      ASSERT_EQ(message, "m" + std::to_string(nextMain++));
    } else {
      ASSERT_EQ(message, "o" + std::to_string(nextOther++));
    }
  }
  EXPECT_EQ(nextMain, kLines);
  EXPECT_EQ(nextOther, kLines);
}

// A sink that holds the writer thread in its first write until the test lets it go.
class BlockingWriter final : public Writer {
 public:
  void write(const std::string&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++writes_;
    entered_.notify_all();
    released_.wait(lock, [this] { return open_; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return entered_.wait_for(lock, 10s, [this] { return writes_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  int writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, released_;
  bool open_ = false;
  int writes_ = 0;
};

// A writer that cannot keep up costs memory only up to the queue's bound: past it, lines wait
// briefly for room and are then dropped (and counted), never queued without end.
TEST_F(VESKLogTest, AStalledWriterHoldsAtMostTheQueueBound) {
  auto blocking = std::make_shared<BlockingWriter>();
  VESKLog::Environment env = environment();
  env.standardOutput = [blocking] { return std::static_pointer_cast<Writer>(blocking); };
  VESKLog logger(std::nullopt, env);
  logger.log(LogLevel::info, "first", "x.cpp", 1);
  ASSERT_TRUE(blocking->waitEntered());
  const int logged = static_cast<int>(qyx::log::kQueueLines) + 5;
  for (int i = 0; i < logged; ++i) logger.log(LogLevel::info, "line", "x.cpp", 1);
  blocking->release();
  VESKLog::flush();
  EXPECT_EQ(blocking->writes(), 1 + static_cast<int>(qyx::log::kQueueLines));
}

// Only the forking thread lives on in a child: its lines still reach their writer, and a flush
// there returns instead of waiting for the parent's writer thread.
TEST_F(VESKLogTest, AChildMadeByForkWritesItsLines) {
  TempDir dir;
  const std::string path = dir.path() + "/child.log";
  std::shared_ptr<Writer> file = FileHandlerOutputStream::open(path);
  ASSERT_TRUE(file);
  VESKLog::Environment env = environment();
  env.standardOutput = [file] { return file; };
  VESKLog logger(std::nullopt, env);
  logger.log(LogLevel::info, "parent", "x.cpp", 1);  // the parent's writer thread runs
  VESKLog::flush();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    logger.log(LogLevel::info, "child", "x.cpp", 2);
    VESKLog::flush();
    std::exit(0);
  }
  int status = -1;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the child never finished its flush";
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "2024-06-03T14:05:09+02:00 INF x.cpp:1 parent\n2024-06-03T14:05:09+02:00 INF x.cpp:2 child\n");
}

// Waits up to `limit` for a child to end; a child still running then is killed.
int WaitForChild(pid_t child, std::chrono::seconds limit, bool& hung) {
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  hung = false;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      hung = true;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status;
}

// A child made while the parent's writer thread is busy or waiting for lines: the child logs,
// flushes and ends through exit(), whose stop of the writer must not wait for the parent's
// thread. The pauses put the fork in each state of that thread (writing, waiting, ended).
TEST_F(VESKLogTest, AChildMadeByForkEndsThroughExitAfterItsFlush) {
  TempDir dir;
  const std::string path = dir.path() + "/child.log";
  std::shared_ptr<Writer> file = FileHandlerOutputStream::open(path);
  ASSERT_TRUE(file);
  VESKLog::Environment env = environment();
  env.standardOutput = [file] { return file; };
  VESKLog logger(std::nullopt, env);
  std::vector<std::string> expected;
  for (int pauseMs : {0, 0, 1, 10, 100, 0, 10}) {
    const std::string tag = std::to_string(pauseMs) + "-" + std::to_string(expected.size());
    logger.log(LogLevel::info, "parent " + tag, "x.cpp", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      logger.log(LogLevel::info, "child " + tag, "x.cpp", 2);
      VESKLog::flush();
      std::exit(0);
    }
    bool hung = false;
    const int status = WaitForChild(child, 10s, hung);
    ASSERT_FALSE(hung) << "the child made after a pause of " << pauseMs << " ms never ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pauseMs << " ms: status " << status;
    expected.push_back("parent " + tag);
    expected.push_back("child " + tag);
  }
  VESKLog::flush();
  // Each line once, whichever process wrote it first.
  const std::string text = test::ReadFile(path);
  std::vector<std::string> messages;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find(" x.cpp:") + 9));
  std::sort(messages.begin(), messages.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(messages, expected) << text;
}

TEST_F(VESKLogTest, ALineGoesToTheWriterInForceWhenItWasLogged) {
  makeMain();
  // Many lines queued before the switch must all reach standard output, none the file.
  for (int i = 0; i < 500; ++i) main_->log(LogLevel::debug, "q", "q.cpp", 1);
  center_.deliver(kLogEnableNotification);
  VESKLog::flush();
  EXPECT_EQ(stdout_->lines().size(), 500u);
  EXPECT_EQ(file_->lines().size(), 1u);
}

// ---- the file writer ----

TEST(FileWriter, CreatesFolderAndFile0644AndAppends) {
  // The file is made 0644 whatever the umask, as every log file of the suite (the service's too).
  const std::pair<mode_t, mode_t> umasks[] = {{0000, 0644}, {0022, 0644}, {0027, 0644}, {0077, 0644}};
  for (const auto& [mask, mode] : umasks) {
    TempDir dir;
    const std::string path = dir.path() + "/Ferrodock Zidi/com.vesk.fdgearmac.log";
    const mode_t saved = ::umask(mask);
    auto writer = FileHandlerOutputStream::open(path);
    ::umask(saved);
    ASSERT_NE(writer, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << "umask " << mask;
  }
  TempDir dir;
  std::string path = dir.path() + "/Ferrodock Zidi/com.vesk.fdgearmac.log";
  {
    auto writer = FileHandlerOutputStream::open(path);
    ASSERT_NE(writer, nullptr);
    writer->write("one\n");
  }
  auto again = FileHandlerOutputStream::open(path);
  ASSERT_NE(again, nullptr);
  again->write("two\n");
  again->write("");
  EXPECT_EQ(test::ReadFile(path), "one\ntwo\n");
}

// The application log is kept as the service's log is: before a line would take it past the
// bound it becomes "<name>.1" and a new file starts, so at most two files remain.
TEST(FileWriter, RotatesAtItsBoundKeepingOneOlderFile) {
  TempDir dir;
  const std::string path = dir.path() + "/Ferrodock Zidi/com.vesk.fdgearmac.log";
  auto writer = FileHandlerOutputStream::open(path, 100);
  ASSERT_NE(writer, nullptr);
  const std::string line = std::string(29, 'a') + "\n";  // 30 bytes
  for (int i = 0; i < 10; ++i) writer->write(line);
  // 10 lines: 3 in each file of 100 bytes; the last file holds the tenth.
  EXPECT_EQ(test::ReadFile(path), line);
  EXPECT_EQ(test::ReadFile(path + ".1"), line + line + line);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
}

TEST(FileWriter, FailedOpenGivesNothing) {
  TempDir dir;
  test::WriteFile(dir.path() + "/blocker", "x");
  EXPECT_EQ(FileHandlerOutputStream::open(dir.path() + "/blocker/app.log"), nullptr);
}

TEST(FileWriter, LogFilePathNeedsAUsableApplicationId) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.path());
  std::string saved = ApplicationIdentifier();
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"com.vesk.fdgearmac", dir.path() + "/Ferrodock Zidi/com.vesk.fdgearmac.log"},
      {"com.vesk.fdgearmac.ui", dir.path() + "/Ferrodock Zidi/com.vesk.fdgearmac.ui.log"},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"../evil", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const auto& [id, expected] : cases) {
    SetApplicationIdentifier(id);
    EXPECT_EQ(LogFilePath(), expected) << id;
  }
  {
    ScopedEnv noData("XDG_DATA_HOME", std::nullopt);
    ScopedEnv noHome("HOME", "");
    SetApplicationIdentifier("com.vesk.fdgearmac");
    EXPECT_EQ(LogFilePath(), std::nullopt);
    // Without a file the process-wide file writer is standard output.
    EXPECT_EQ(FileHandlerOutputStream::instance(), StdOutputStream::instance());
  }
  SetApplicationIdentifier(saved);
}

// ---- the real notification centre on a private bus ----

TEST(VESKLogOnBus, EnableAndDisableNotificationsSwitchTheWriter) {
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error();
  auto center = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(center) << center.error();
  platform::notify::Center* centre = center.value().get();

  auto out = std::make_shared<RecordingWriter>();
  auto file = std::make_shared<RecordingWriter>();
  VESKLog::Environment env;
  env.standardOutput = [out] { return std::static_pointer_cast<Writer>(out); };
  env.file = [file] { return std::static_pointer_cast<Writer>(file); };
  env.fileLoggingConfigured = [] { return false; };
  env.center = [centre] { return centre; };
  std::unique_ptr<VESKLog> logger;
  env.markerLogger = [&logger] { return logger.get(); };
  logger = std::make_unique<VESKLog>(std::nullopt, env);

  ASSERT_TRUE(centre->post(kLogEnableNotification).ok());
  ASSERT_TRUE(file->waitForLineContaining("=== Enable Log ==="));
  logger->log(LogLevel::info, "to the file", "f.cpp", 1);
  ASSERT_TRUE(centre->post(kLogDisableNotification).ok());
  ASSERT_TRUE(file->waitForLineContaining("=== Disable Log ==="));
  // The observer writes the marker first and switches the writer after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logger->currentWriter() != out && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(logger->currentWriter(), out);
  logger->log(LogLevel::info, "to standard output", "f.cpp", 2);
  VESKLog::flush();

  auto fileLines = file->lines();
  ASSERT_EQ(fileLines.size(), 3u);
  EXPECT_NE(fileLines[1].find(" f.cpp:1 to the file\n"), std::string::npos);
  auto outLines = out->lines();
  ASSERT_EQ(outLines.size(), 1u);
  EXPECT_NE(outLines[0].find(" f.cpp:2 to standard output\n"), std::string::npos);
  logger.reset();
}

}  // namespace
}  // namespace vesk::shared

namespace vesk::shared {
namespace {

// The real writers and the real configuration read; only the centre is left out. The
// process-wide file writer keeps the first file it opens, so this is the one test that opens it.
TEST(VESKLogRealWriters, EnablelogSixStartsOnTheApplicationsFileOtherwiseStandardOutput) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.path());
  ScopedEnv tz("TZ", "UTC0");
  const std::string saved = ApplicationIdentifier();
  SetApplicationIdentifier("com.vesk.fdgearmac.ui");
  const std::string logPath = dir.path() + "/Ferrodock Zidi/com.vesk.fdgearmac.ui.log";
  const std::string configPath = dir.path() + "/VESK/config.json";

  VESKLog::Environment env;
  env.center = [] { return static_cast<platform::notify::Center*>(nullptr); };
  std::unique_ptr<VESKLog> logger;
  env.markerLogger = [&logger] { return logger.get(); };

  // Not 6 (here: the text "6"): standard output.
  test::WriteFile(configPath, R"({"hkey_local_machine\\software\\vesk\\ferrodock diagnosis\\enablelog": "6"})");
  ::testing::internal::CaptureStdout();
  logger = std::make_unique<VESKLog>(std::nullopt, env);
  logger->log(LogLevel::info, "to standard output", "/src/main.cpp", 52);
  VESKLog::flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" INF main.cpp:52 to standard output\n"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(logPath));

  // 6: the first line goes to the file, appended after what an earlier run left there.
  test::WriteFile(logPath, "earlier run\n");
  test::WriteFile(configPath, R"({"hkey_local_machine\\software\\vesk\\ferrodock diagnosis\\enablelog": 6})");
  logger = std::make_unique<VESKLog>(std::string("Main"), env);
  logger->log(LogLevel::error, "to the file", "/src/main.cpp", 53);
  VESKLog::flush();
  const std::string text = test::ReadFile(logPath);
  ASSERT_EQ(text.rfind("earlier run\n", 0), 0u) << text;
  const std::string line = text.substr(std::string("earlier run\n").size());
  ASSERT_EQ(line.size(), std::string("2024-06-03T12:05:09Z ERR main.cpp:53 [Main] to the file\n").size()) << line;
  EXPECT_EQ(line.substr(19), "Z ERR main.cpp:53 [Main] to the file\n");
  logger.reset();
  SetApplicationIdentifier(saved);
}

// The real file writer under flood: the application log never passes the service log's bound.
// An earlier run left the file just short of it; the flood rotates it once and the new file
// stays small.
TEST(VESKLogRealWriters, TheApplicationLogRotatesAtTheServiceLogsBound) {
  TempDir dir;
  const std::string logPath = dir.path() + "/Ferrodock Zidi/com.vesk.fdgearmac.log";
  std::filesystem::create_directories(dir.path() + "/Ferrodock Zidi");
  test::WriteFile(logPath, "earlier run\n");
  std::filesystem::resize_file(logPath, qyx::log::kMaxLogFileBytes - 1000);

  // The writer the application opens (not the process-wide one, which an earlier test in this
  // process may hold open on a folder of its own).
  std::shared_ptr<Writer> file = FileHandlerOutputStream::open(logPath);
  ASSERT_TRUE(file);
  VESKLog::Environment env;
  env.center = [] { return static_cast<platform::notify::Center*>(nullptr); };
  env.fileLoggingConfigured = [] { return true; };
  env.file = [file] { return file; };
  std::unique_ptr<VESKLog> logger;
  env.markerLogger = [&logger] { return logger.get(); };
  logger = std::make_unique<VESKLog>(std::nullopt, env);
  const std::string junk(60 * 1024, 'j');  // cut to the message bound, about 16 KiB a line
  for (int i = 0; i < 100; ++i) logger->log(LogLevel::info, junk, "/src/main.cpp", 1);
  VESKLog::flush();

  std::error_code ec;
  const auto current = std::filesystem::file_size(logPath);
  const auto older = std::filesystem::file_size(logPath + ".1", ec);
  ASSERT_FALSE(ec) << "no older file; the log holds " << current << " bytes";
  EXPECT_LE(current, qyx::log::kMaxLogFileBytes);
  EXPECT_LE(older, qyx::log::kMaxLogFileBytes);
  // 100 lines of about 16 KiB: the earlier file took none of them.
  EXPECT_EQ(older, qyx::log::kMaxLogFileBytes - 1000);
  EXPECT_GT(current, 100u * qyx::log::kMaxMessageBytes);
  EXPECT_LT(current, 100u * (qyx::log::kMaxMessageBytes + 200));
  EXPECT_EQ(test::ReadFile(logPath + ".1").rfind("earlier run\n", 0), 0u);
  logger.reset();
}

}  // namespace
}  // namespace vesk::shared
