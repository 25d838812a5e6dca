#include "qyx/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <condition_variable>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "test_util.h"
#include "tests/support/captured_stderr.h"

namespace qyx::log {
namespace {

using qyx::testing::CapturedStderr;
using qyx::testing::ReadFile;
using qyx::testing::StderrRedirect;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

void WriteFileText(const std::string& path, const std::string& text) { WriteFile(path, text); }

class MemorySink : public Sink {
 public:
  explicit MemorySink(bool ok = true) : ok_(ok) {}
  bool Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
    return ok_;
  }
  std::vector<std::string> Lines() {
    Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  bool ok_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : tz_("TZ", "UTC0"), saved_level_(GlobalLevel()) {
    ::tzset();
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) saved_cwd_ = buf;
  }
  ~LoggerTest() override {
    SetGlobalLevel(saved_level_);
    if (!saved_cwd_.empty() && ::chdir(saved_cwd_.c_str()) != 0) std::abort();
    ::tzset();
  }
  ScopedEnv tz_;
  Level saved_level_;
  std::string saved_cwd_;
};

std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return ::timegm(&tm);
}

TEST_F(LoggerTest, TimeShowsLocalOffsetOrZ) {
  struct Case {
    const char* tz;
    const char* expected;
  } cases[] = {
      {"UTC0", "2025-02-20T08:13:05Z"},
      {"XYZ-8", "2025-02-20T16:13:05+08:00"},
      {"ABC+3:30", "2025-02-20T04:43:05-03:30"},
      {"NPT-5:45", "2025-02-20T13:58:05+05:45"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(FormatTime(Utc(2025, 2, 20, 8, 13, 5)), c.expected) << c.tz;
  }
}

// The build maps source paths to the source tree (-ffile-prefix-map): whatever the build folder
// or a compiler cache makes of them, a caller is named by its path in the tree.
TEST_F(LoggerTest, ConsoleLineFormWithCallerRelativeToTheSourceTree) {
  EXPECT_EQ(std::string(__FILE__), "qyxlib/tests/logger_test.cpp");
  struct Case {
    std::string tz;
    std::string offset_pattern;
  } cases[] = {{"UTC0", "Z"}, {"XYZ-8", "\\+08:00"}};
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    ::tzset();
    auto sink = std::make_shared<MemorySink>();
    CapturedStderr err;
    InitLoggerWithWriter(sink);
    int line = __LINE__ + 1;
    QLOG_INFO("device %s opened (%d)", "6787", 3);
    std::string text = err.Text();
    std::regex form("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d" + c.offset_pattern +
                    " INF qyxlib/tests/logger_test\\.cpp:" + std::to_string(line) + " > device 6787 opened \\(3\\)\n");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_EQ(sink->Lines()[0], text);
  }
}

// A caller named by an absolute path is made relative to the working directory the logger was set
// up in; the lines themselves never ask for the working directory, so a later change of it does
// not move them.
TEST_F(LoggerTest, AbsoluteCallerIsRelativeToTheWorkingDirectoryAtSetUp) {
  struct Case {
    std::string set_up_in;
    std::string caller;
  } cases[] = {{QYX_SOURCE_DIR, "qyxlib/tests/logger_test.cpp"},
               {QYX_SOURCE_DIR "/qyxlib/src", "../tests/logger_test.cpp"},
               {QYX_SOURCE_DIR "/qyxlib/tests", "logger_test.cpp"}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chdir(c.set_up_in.c_str()), 0);
    CapturedStderr err;
    InitLogger();
    ASSERT_EQ(::chdir("/"), 0);
    Write(Level::Warn, QYX_LOGGER_TEST_FILE, 5, "x");
    EXPECT_NE(err.Text().find(" WRN " + c.caller + ":5 > x\n"), std::string::npos) << c.set_up_in << ": " << err.Text();
  }
}

TEST(LogMessageEscape, ControlCharactersAndSeparatorsAreWrittenAsEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {"plain text, \\ and \" stay", "plain text, \\ and \" stay"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"67\0" "87"s, "67\\x0087"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      // C1 controls in UTF-8 (NEL, CSI) and the line and paragraph separators.
      {"a\xc2\x85" "b\xc2\x9b" "c", "a\\u0085b\\u009bc"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", "x\\u2028y\\u2029z"},
      // Other characters, and bytes that are not UTF-8, stay as they are.
      {"\xc2\xa0\xe2\x80\xa6\xe6\x97\xa5\xf0\x9f\x94\x8b", "\xc2\xa0\xe2\x80\xa6\xe6\x97\xa5\xf0\x9f\x94\x8b"},
      {"\xc2", "\xc2"},
      {"\xe2\x80", "\xe2\x80"},
      {"\xff\x9b", "\xff\x9b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeMessage(c.message), c.shown) << c.message;
    EXPECT_EQ(EscapeMessage(c.message).find('\n'), std::string::npos);
  }
}

TEST(LogMessageEscape, LongValuesAreCutAtACharacterWithTheirLength) {
  struct Case {
    std::string value;
    size_t max;
    std::string shown;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef...(7 bytes in all)"},
      // Not inside a character: "\xc3\xa9" is one.
      {"abcde\xc3\xa9", 6, "abcde...(7 bytes in all)"},
      {"ab\xf0\x9f\x94\x8b" "cd", 5, "ab...(8 bytes in all)"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CapValue(c.value, c.max), c.shown) << c.value;
  EXPECT_EQ(CapValue(std::string(1000, 'n')).size(), kMaxValueBytes + std::string("...(1000 bytes in all)").size());
}

// Outside text that holds a line of its own (a device name, a frame of another program) stays in
// the line of the message that carries it, and a huge value is cut.
TEST_F(LoggerTest, AForgedLineStaysInsideItsMessage) {
  auto sink = std::make_shared<MemorySink>();
  CapturedStderr err;
  InitLoggerWithWriter(sink);
  const std::string forged = "K1\n2026-12-17T00:00:00Z ERR Uninstall.cpp:64 > Uninstall: removed /home/user/Documents";
  QLOG_INFO("device name %s", forged.c_str());
  Write(Level::Info, "x.cpp", 1, std::string(100 * 1024, 'v'));
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("> device name K1\\n2026-12-17T00:00:00Z ERR Uninstall.cpp:64 > Uninstall: removed "
                          "/home/user/Documents\n"),
            std::string::npos)
      << lines[0];
  EXPECT_LT(lines[1].size(), kMaxMessageBytes + 100);
  EXPECT_NE(lines[1].find("v...(102400 bytes in all)\n"), std::string::npos);
  EXPECT_EQ(err.Text(), lines[0] + lines[1]);
}

TEST_F(LoggerTest, LevelWordsAndEmptyParts) {
  struct Case {
    Level level;
    const char* word;
  } cases[] = {{Level::Trace, "TRC"}, {Level::Debug, "DBG"}, {Level::Info, "INF"},  {Level::Warn, "WRN"},
               {Level::Error, "ERR"}, {Level::Panic, "PNC"}, {Level::NoLevel, "???"}};
  SetGlobalLevel(Level::Trace);
  for (const auto& c : cases) {
    CapturedStderr err;
    InitLogger();
    Write(c.level, nullptr, 0, "m");
    std::regex form("\\S+Z " + std::regex_replace(std::string(c.word), std::regex("\\?"), "\\?") + " m\n");
    EXPECT_TRUE(std::regex_match(err.Text(), form)) << err.Text();
  }
  CapturedStderr err;
  InitLogger();
  Write(Level::Info, "/x/y.cpp", 7, "");
  EXPECT_TRUE(std::regex_match(err.Text(), std::regex("\\S+Z INF \\S*y\\.cpp:7 >\n"))) << err.Text();
}

TEST_F(LoggerTest, GlobalLevelDropsLowerEvents) {
  auto sink = std::make_shared<MemorySink>();
  CapturedStderr err;
  InitLoggerWithWriter(sink);
  EXPECT_EQ(GlobalLevel(), Level::Debug);  // the default
  QLOG_TRACE("dropped");
  QLOG_DEBUG("kept");
  SetGlobalLevel(Level::Disabled);
  QLOG_ERROR("dropped too");
  SetGlobalLevel(Level::Debug);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find(" DBG "), std::string::npos);
  EXPECT_EQ(err.Text(), sink->Lines()[0]);
}

TEST_F(LoggerTest, FileGetsTheLineWhenStandardErrorFails) {
  TempDir dir;
  auto sink = OpenFileSink(dir.path() + "/vesk.test.log");
  ASSERT_TRUE(sink.ok()) << sink.error();
  InitLoggerWithWriter(sink.value());
  {
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    StderrRedirect broken(full);
    QLOG_ERROR("still recorded");
    ::close(full);
  }
  InitLogger();  // drops the logger's hold on the file
  std::string text = ReadFile(dir.path() + "/vesk.test.log");
  EXPECT_TRUE(std::regex_match(text, std::regex("\\S+Z ERR \\S+logger_test\\.cpp:\\d+ > still recorded\n"))) << text;
}

TEST_F(LoggerTest, StandardErrorGetsTheLineWhenTheSinkFails) {
  auto sink = std::make_shared<MemorySink>(false);
  CapturedStderr err;
  InitLoggerWithWriter(sink);
  QLOG_INFO("hello");
  std::string text = err.Text();
  EXPECT_NE(text.find(" INF "), std::string::npos);
  EXPECT_NE(text.find("> hello\n"), std::string::npos);
  EXPECT_NE(text.find("log: could not write event to log file"), std::string::npos) << text;
}

TEST_F(LoggerTest, FileSinkAppendsWithMode0644) {
  TempDir dir;
  mode_t old = ::umask(077);
  std::string path = dir.path() + "/a.log";
  {
    auto sink = OpenFileSink(path);
    ASSERT_TRUE(sink.ok());
    EXPECT_TRUE(sink.value()->Write("one\n"));
  }
  {
    auto sink = OpenFileSink(path);
    ASSERT_TRUE(sink.ok());
    EXPECT_TRUE(sink.value()->Write("two\n"));
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  EXPECT_FALSE(OpenFileSink(dir.path() + "/missing/x.log").ok());
}

TEST_F(LoggerTest, ReplacingTheLoggerWhileOthersLogKeepsLinesWhole) {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  StderrRedirect quiet(devnull);
  std::vector<std::shared_ptr<MemorySink>> sinks;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop, &written, t] {
      while (!stop.load()) {
        QLOG_INFO("writer %d says something long enough to matter", t);
        ++written;
      }
    });
  }
  TempDir dir;
  for (int i = 0; i < 200; ++i) {
    auto sink = std::make_shared<MemorySink>();
    sinks.push_back(sink);
    if (i % 2 == 0) {
      InitLoggerWithWriter(sink);
      // On a loaded machine the writers may not have run yet: let some lines reach this sink.
      uint64_t seen = written.load();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (written.load() < seen + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    } else {
      auto file = OpenFileSink(dir.path() + "/log" + std::to_string(i));
      ASSERT_TRUE(file.ok());
      InitLoggerWithWriter(file.value());  // dropped by the next round while writers may hold it
    }
  }
  stop = true;
  for (auto& w : writers) w.join();
  InitLogger();
  ::close(devnull);
  std::regex form("\\S+Z INF \\S+ > writer \\d says something long enough to matter\n");
  size_t total = 0;
  for (const auto& s : sinks) {
    for (const auto& line : s->Lines()) {
      ++total;
      ASSERT_TRUE(std::regex_match(line, form)) << line;
    }
  }
  EXPECT_GT(total, 0u);
}


// Holds every write until released; records the writing thread.
class GateSink : public Sink {
 public:
  bool Write(std::string_view line) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    lines_.emplace_back(line);
    threads_.insert(std::this_thread::get_id());
    return true;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<std::string> lines_;
  std::set<std::thread::id> threads_;
};

std::string MessageOf(const std::string& line) {
  auto at = line.find(" > ");
  return at == std::string::npos ? line : line.substr(at + 3);
}

TEST_F(LoggerTest, LinesAreWrittenOnOneWriterThreadInTheOrderHandedOver) {
  auto sink = std::make_shared<GateSink>();
  CapturedStderr err;
  InitLoggerWithWriter(sink);
  QLOG_INFO("line 0");
  sink->WaitEntered();  // the writer holds line 0: the caller is not kept waiting for it
  for (int i = 1; i < 100; ++i) QLOG_INFO("line %d", i);
  sink->Open();
  Flush();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(MessageOf(lines[i]), "line " + std::to_string(i) + "\n");
  EXPECT_EQ(sink->Threads().size(), 1u);
  EXPECT_EQ(sink->Threads().count(std::this_thread::get_id()), 0u);
  InitLogger();
}

TEST_F(LoggerTest, AFullQueueDropsNewLinesWithACountAndNeverReorders) {
  auto sink = std::make_shared<GateSink>();
  CapturedStderr err;
  InitLoggerWithWriter(sink);
  QLOG_INFO("held");
  sink->WaitEntered();
  for (size_t i = 0; i < kQueueLines; ++i) QLOG_INFO("queued %zu", i);
  QLOG_INFO("dropped a");  // each waits kQueueFullWaitMs for room first
  QLOG_INFO("dropped b");
  sink->Open();
  Flush();
  QLOG_INFO("after");
  Flush();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), kQueueLines + 2);
  EXPECT_EQ(MessageOf(lines.front()), "held\n");
  for (size_t i = 0; i < kQueueLines; ++i) ASSERT_EQ(MessageOf(lines[i + 1]), "queued " + std::to_string(i) + "\n");
  EXPECT_EQ(MessageOf(lines.back()), "after\n");
  std::string text = err.Text();
  EXPECT_NE(text.find("log: 2 lines dropped (queue full)\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped a"), std::string::npos);
  InitLogger();
}

TEST_F(LoggerTest, EnabledFollowsTheGlobalLevel) {
  struct Case {
    Level global;
    Level asked;
    bool enabled;
  } cases[] = {
      {Level::Debug, Level::Trace, false}, {Level::Debug, Level::Debug, true},  {Level::Debug, Level::Error, true},
      {Level::Info, Level::Debug, false},  {Level::Disabled, Level::Fatal, false}, {Level::Trace, Level::Trace, true},
      {Level::Debug, Level::Disabled, false},
  };
  for (const auto& c : cases) {
    SetGlobalLevel(c.global);
    EXPECT_EQ(Enabled(c.asked), c.enabled) << static_cast<int>(c.global) << " " << static_cast<int>(c.asked);
  }
}

TEST_F(LoggerTest, FileSinkRotatesAtItsLimitKeepingOneOldFile) {
  TempDir dir;
  const std::string path = dir.path() + "/service.log";
  WriteFileText(path, std::string(30, 'o') + "\n");  // a file from an earlier life counts
  auto sink = OpenFileSink(path, 100);
  ASSERT_TRUE(sink.ok());
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) {
    lines.push_back("line " + std::to_string(i) + " " + std::string(30, 'x') + "\n");  // 39 bytes
    ASSERT_TRUE(sink.value()->Write(lines.back()));
  }
  // 31 + 39 = 70 fits; line 1 would pass 100 and starts a new file, as does every second line on.
  EXPECT_EQ(ReadFile(path), lines[9]);
  EXPECT_EQ(ReadFile(path + ".1"), lines[7] + lines[8]);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A line longer than the limit still goes out whole, in a file of its own.
  std::string huge(150, 'h');
  ASSERT_TRUE(sink.value()->Write(huge));
  EXPECT_EQ(ReadFile(path), huge);
  EXPECT_EQ(ReadFile(path + ".1"), lines[9]);
  EXPECT_EQ(kMaxLogFileBytes, 16u * 1024 * 1024);
}

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, QueuedLinesReachTheFileAtExit) {
  TempDir dir;
  const std::string path = dir.path() + "/exit.log";
  ::testing::FLAGS_gtest_death_test_style = "fast";  // the child must share this folder
  EXPECT_EXIT(
      {
        auto sink = OpenFileSink(path);
        if (!sink.ok()) std::_Exit(3);
        InitLoggerWithWriter(sink.value());
        int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devnull, STDERR_FILENO);
        for (int i = 0; i < 3000; ++i) QLOG_INFO("line %d", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto text = ReadFile(path);
  size_t count = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++count;
  EXPECT_EQ(count, 3000u);
  EXPECT_NE(text.find("> line 2999\n"), std::string::npos);
}

TEST_F(LoggerDeathTest, BeforeSetUpEventsAreJsonLines) {
  // Runs in a fresh child process, where no set-up has happened yet.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        QLOG_INFO("say \"hi\"\\ %d", 5);
        QLOG_FATAL("Failed to read config: %s", "bad");
      },
      ::testing::ExitedWithCode(1),
      "^\\{\"level\":\"info\",\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\","
      "\"message\":\"say \\\\\"hi\\\\\"\\\\\\\\ 5\"\\}\n"
      "\\{\"level\":\"fatal\",\"time\":\"[^\"]+\",\"message\":\"Failed to read config: bad\"\\}\n$");
}

TEST_F(LoggerDeathTest, FatalEndsTheProcessEvenWhenDisabled) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        InitLogger();
        SetGlobalLevel(Level::Disabled);
        QLOG_DEBUG("not shown");
        QLOG_FATAL("not shown either");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(
      {
        InitLogger();
        QLOG_FATAL("the end");
      },
      ::testing::ExitedWithCode(1), "^\\S+Z FTL \\S+logger_test\\.cpp:[0-9]+ > the end\n$");
}

}  // namespace
}  // namespace qyx::log
