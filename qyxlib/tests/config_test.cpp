#include "qyx/config.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "../src/config_testing.h"
#include "qyx/logger.h"
#include "test_util.h"
#include "tests/support/fifo.h"
#include "tests/support/port_cases.h"

namespace qyx::config {
namespace {

using nlohmann::json;
using qyx::testing::ReadFile;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

// A private HOME per test, no XDG_DATA_HOME, and a store that starts empty.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : home_env_("HOME", home_.path()), xdg_env_("XDG_DATA_HOME", std::nullopt) {
    internal::ResetStoreForTesting();
    old_umask_ = ::umask(022);
  }
  ~ConfigTest() override {
    ::umask(old_umask_);
    internal::ResetStoreForTesting();
  }
  std::string Folder() const { return home_.path() + "/.local/share/VESK"; }
  std::string File() const { return Folder() + "/config.json"; }
  void Seed(const std::string& text) {
    std::filesystem::create_directories(Folder());
    WriteFile(File(), text);
  }
  json FileJson() const { return json::parse(ReadFile(File())); }
  // Nesting depth of a stored value as the store holds it after a re-read.
  static size_t DepthOfStored(const char* key) {
    auto value = Get(key);
    size_t depth = 0;
    for (const json* v = value ? &*value : nullptr; v; v = v->is_array() && !v->empty() ? &(*v)[0] : nullptr) ++depth;
    return depth;
  }

  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv xdg_env_;
  mode_t old_umask_;
};

TEST_F(ConfigTest, FreshHomeGetsFolderAndFileWithTheFiveDefaults) {
  ASSERT_TRUE(InitConfig().ok());
  struct stat st {};
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string expected = "{\n"
                         "  \"hkey_local_machine\\\\software\\\\vesk\\\\ferrodock diagnosis\": \"" +
                         Folder() +
                         "/FERRODOCK Diagnosis\",\n"
                         "  \"hkey_local_machine\\\\software\\\\vesk\\\\ferrodock diagnosis\\\\enablelog\": 0,\n"
                         "  \"hkey_local_machine\\\\software\\\\vesk\\\\ferrodockdevice\\\\httpport\": \"1042\",\n"
                         "  \"port\": 1450,\n"
                         "  \"sdk_port\": 1500\n"
                         "}";
  EXPECT_EQ(ReadFile(File()), expected);
  EXPECT_EQ(ConfigFilePath(), File());
  EXPECT_EQ(GetUint(kPortKey), 1450u);
  EXPECT_EQ(GetString(kFrameworkPortKey), "1042");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"config.json", "config.json.lock"}));  // no temporary left over
}

TEST_F(ConfigTest, MissingValuesAreDefaultedAndPresentOnesKept) {
  struct Case {
    const char* key;
    json seeded;  // null json with absent == true means the key is not in the file
    bool absent;
    json expected;
  } cases[] = {
      {kPortKey, 0, false, 1450},
      {kPortKey, "abc", false, 1450},
      {kPortKey, -5, false, 1450},
      {kPortKey, 0.5, false, 1450},
      {kPortKey, nullptr, false, 1450},
      {kPortKey, nullptr, true, 1450},
      {kPortKey, 8080, false, 8080},
      {kPortKey, 8080.0, false, 8080},
      {kPortKey, "8080", false, "8080"},
      {kPortKey, 2.5, false, 2.5},
      {kSdkPortKey, 0, false, 1500},
      {kSdkPortKey, 1600, false, 1600},
      {kFrameworkPortKey, "", false, "1042"},
      {kFrameworkPortKey, nullptr, false, "1042"},
      {kFrameworkPortKey, 1042, false, 1042},
      {kFrameworkPortKey, "3000", false, "3000"},
      {kEnableLogKey, 6, false, 6},
      {kEnableLogKey, -1, false, 0},
      {kEnableLogKey, "on", false, 0},
      {kDiagnosisKey, "/srv/logs", false, "/srv/logs"},
      {kDiagnosisKey, "", false, home_.path() + "/.local/share/VESK/FERRODOCK Diagnosis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + (c.absent ? "absent" : c.seeded.dump()));
    internal::ResetStoreForTesting();
    json seed = json::object();
    if (!c.absent) seed[c.key] = c.seeded;
    Seed(seed.dump());
    ASSERT_TRUE(InitConfig().ok());
    json file = FileJson();
    ASSERT_TRUE(file.contains(c.key));
    EXPECT_EQ(file[c.key], c.expected);
    EXPECT_EQ(file.size(), 5u);
  }
}

// Each defaulted key is its own write (a watcher of the folder sees one replacement per key).
TEST_F(ConfigTest, EachMissingDefaultIsWrittenOnItsOwn) {
  struct Case {
    const char* seed;
    int writes;
  } cases[] = {
      {"{}", 5},
      {R"({"port": 8080, "sdk_port": 1, "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport": "1"})", 2},
      {R"({"port": 0, "sdk_port": 1, "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport": "1",
          "hkey_local_machine\\software\\vesk\\ferrodock diagnosis\\enablelog": 6,
          "hkey_local_machine\\software\\vesk\\ferrodock diagnosis": "/d"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    internal::ResetStoreForTesting();
    Seed(c.seed);
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // Each write makes its own temporary file (renames of one name would be merged by inotify).
    ASSERT_GE(::inotify_add_watch(in, Folder().c_str(), IN_CREATE), 0);
    ASSERT_TRUE(InitConfig().ok());
    int writes = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        std::string name = ev->len > 0 ? ev->name : "";
        if (name.rfind("config.json.", 0) == 0 && name != "config.json.lock") ++writes;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    ::close(in);
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(FileJson().size(), 5u);
  }
}

TEST_F(ConfigTest, UpperCaseKeyIsReadAndWrittenBackLowerCase) {
  Seed(R"({"Port": 8080, "Process_ID": 12, "SDK_PORT": 1.6e3})");
  ASSERT_TRUE(InitConfig().ok());
  EXPECT_EQ(GetUint("port"), 8080u);
  EXPECT_EQ(GetUint("PORT"), 8080u);
  json file = FileJson();
  EXPECT_EQ(file["port"], 8080);
  EXPECT_EQ(file["process_id"], 12);
  EXPECT_EQ(file["sdk_port"], 1600);
  EXPECT_FALSE(file.contains("Port"));
  EXPECT_FALSE(file.contains("SDK_PORT"));
  std::string text = ReadFile(File());
  EXPECT_NE(text.find("\"sdk_port\": 1600\n"), std::string::npos) << text;
}

// A FIFO in the file's place (no writer ever comes) is refused at once by every reader of the
// store, and stays what it is: the libraries read the file while they load.
TEST_F(ConfigTest, FifoInThePlaceOfTheFileIsRefusedWithoutWaiting) {
  std::filesystem::create_directories(Folder());
  qyx::testing::Fifo fifo(File());
  ASSERT_TRUE(fifo.ok());
  Status init, reread, write;
  EXPECT_TRUE(qyx::testing::ReturnsWithin(fifo, [&] {
    init = InitConfig();
    reread = ReRead();
    SetConfigLogLevel(6);
    write = Write();
  }));
  for (const Status* st : {&init, &reread, &write}) {
    EXPECT_FALSE(st->ok());
    EXPECT_NE(st->error().find("config.json: not a regular file"), std::string::npos) << st->error();
  }
  EXPECT_EQ(GetUint(kPortKey), 1450u) << "the defaults hold in memory";
  struct stat st {};
  ASSERT_EQ(::lstat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "never replaced";
}

TEST_F(ConfigTest, UnreadableFileIsAnErrorAndIsNeverOverwritten) {
  for (const char* bad : {"{not json", "[1,2]", "\"text\"", ""}) {
    SCOPED_TRACE(bad);
    internal::ResetStoreForTesting();
    Seed(bad);
    Status st = InitConfig();
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error().find("config.json"), std::string::npos) << st.error();
    // Defaults hold in memory only.
    EXPECT_EQ(GetUint(kPortKey), 1450u);
    SetConfigLogLevel(6);
    EXPECT_EQ(GetUint(kEnableLogKey), 6u);
    EXPECT_FALSE(Write().ok());
    EXPECT_EQ(ReadFile(File()), bad);
  }
}

using ConfigDeathTest = ConfigTest;

// The stand-alone service's handling of an unreadable file, as its start-up does it.
TEST_F(ConfigDeathTest, ServiceEndsWithStatusOneOnUnreadableFile) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  Seed("{\"port\": ");
  EXPECT_EXIT(
      {
        log::InitLogger();
        if (Status st = InitConfig(); !st) QLOG_FATAL("Failed to read config: %s", st.error().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), " FTL \\S+:[0-9]+ > Failed to read config: parse \\S*config\\.json: ");
  EXPECT_EQ(ReadFile(File()), "{\"port\": ");
}

TEST_F(ConfigTest, EmptyHomeIsAnErrorNeverTheWorkingDirectory) {
  TempDir cwd;
  std::string old_cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  ScopedEnv no_home("HOME", "");
  auto path = GetApplicationSupportPath("VESK");
  ASSERT_FALSE(path.ok());
  EXPECT_FALSE(InitConfig().ok());
  EXPECT_EQ(ConfigFilePath(), "");
  EXPECT_FALSE(Write().ok());
  // A library carries on with the defaults in memory; nothing lands in the working directory.
  EXPECT_EQ(GetUint(kPortKey), 1450u);
  EXPECT_EQ(GetUint(kSdkPortKey), 1500u);
  EXPECT_EQ(GetString(kFrameworkPortKey), "1042");
  EXPECT_EQ(GetUint(kEnableLogKey), 0u);
  EXPECT_FALSE(Get(kDiagnosisKey).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
  ScopedEnv relative_home("HOME", "relative/home");
  EXPECT_FALSE(GetApplicationSupportPath("VESK").ok());
}

TEST_F(ConfigTest, PathRuleNormalisesAndHonoursXdgDataHome) {
  struct Case {
    std::optional<std::string> xdg;
    const char* sub;
    std::string expected;
  } cases[] = {
      {std::nullopt, "VESK", home_.path() + "/.local/share/VESK"},
      {std::nullopt, "VESK/FERRODOCK Diagnosis", home_.path() + "/.local/share/VESK/FERRODOCK Diagnosis"},
      {"/data//x/", "VESK/./a//b/", "/data/x/VESK/a/b"},
      {"/data", "VESK/../Other", "/data/Other"},
      {"relative", "VESK", home_.path() + "/.local/share/VESK"},  // a relative XDG_DATA_HOME is ignored
      {"", "VESK", home_.path() + "/.local/share/VESK"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    auto path = GetApplicationSupportPath(c.sub);
    ASSERT_TRUE(path.ok()) << c.sub;
    EXPECT_EQ(path.value(), c.expected);
  }
}

TEST_F(ConfigTest, WriteMergesOnlyThisProgramsChangedKeys) {
  ASSERT_TRUE(InitConfig().ok());
  // Another program changes the file after our last read.
  json other = FileJson();
  other["port"] = 1451;
  other["process_id"] = 99;
  WriteFile(File(), other.dump(2));

  Set("Registry\\Key.With.Dots", "v");
  ASSERT_TRUE(Write().ok());
  json file = FileJson();
  EXPECT_EQ(file["port"], 1451);         // not ours to change: kept
  EXPECT_EQ(file["process_id"], 99);     // another program's key: kept
  EXPECT_EQ(file["registry\\key.with.dots"], "v");  // flat, lower-case, never split on "."
  EXPECT_FALSE(file.contains("registry"));

  SetConfigLogLevel(6);
  EXPECT_EQ(FileJson()[kEnableLogKey], 6);
  EXPECT_EQ(FileJson()["process_id"], 99);
}

// A written value lives in the file, so another program's later change reaches this program
// (an SDK that defaulted the port at load must still find the service's port); a value set and
// not yet written stays in force over what a re-read finds.
TEST_F(ConfigTest, ReReadSeesOtherProgramsChangesButKeepsUnwrittenSettings) {
  ASSERT_TRUE(InitConfig().ok());
  Set(kPortKey, 2000);
  ASSERT_TRUE(Write().ok());
  Set("pending", 9);
  json other = FileJson();
  other[kPortKey] = 3000;
  other["process_id"] = 5;
  WriteFile(File(), other.dump());
  ASSERT_TRUE(ReRead().ok());
  EXPECT_EQ(GetUint(kPortKey), 3000u);
  EXPECT_EQ(GetUint("process_id"), 5u);
  EXPECT_EQ(GetUint("pending"), 9u);

  ASSERT_TRUE(Write().ok());
  EXPECT_EQ(FileJson()[kPortKey], 3000);  // only the changed key was written back
  EXPECT_EQ(FileJson()["pending"], 9);

  WriteFile(File(), "{broken");
  EXPECT_FALSE(ReRead().ok());
  EXPECT_EQ(GetUint("process_id"), 5u);  // what was read before stays
}

// A re-read on another thread must never put back what the file held before this program's own
// write: after Write returns, this program sees at least the value it wrote.
TEST_F(ConfigTest, ReReadDuringWriteNeverHidesTheWrittenValue) {
  ASSERT_TRUE(InitConfig().ok());
  std::atomic<bool> stop{false};
  std::thread rereader([&] {
    while (!stop.load()) {
      (void)ReRead();
      std::this_thread::yield();  // leave the writer its turn at the store
    }
  });
  int stale = 0;
  for (int i = 1; i <= 300; ++i) {
    Set("counter", i);
    ASSERT_TRUE(Write().ok());
    if (GetUint("counter") < static_cast<uint64_t>(i)) ++stale;
  }
  stop = true;
  rereader.join();
  EXPECT_EQ(stale, 0);
}

TEST_F(ConfigTest, ValueReadersFollowTheirConversions) {
  Seed(R"({"a": 12, "b": 12.75, "c": "34", "d": "3x", "e": -4, "f": true, "g": null, "h": [1], "i": 1e3})");
  ASSERT_TRUE(InitConfig().ok());
  struct Case {
    const char* key;
    uint64_t as_uint;
    const char* as_text;
  } cases[] = {
      {"a", 12, "12"}, {"b", 12, "12.75"}, {"c", 34, "34"}, {"d", 0, "3x"}, {"e", 0, "-4"},
      {"f", 1, "true"}, {"g", 0, ""},     {"h", 0, ""},      {"i", 1000, "1000"}, {"absent", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetUint(c.key), c.as_uint) << c.key;
    EXPECT_EQ(GetString(c.key), c.as_text) << c.key;
  }
  EXPECT_FALSE(Get("absent").has_value());
}

TEST_F(ConfigTest, SecondInitRebindsAndKeepsFile) {
  ASSERT_TRUE(InitConfig().ok());
  Set("process_id", 7);
  ASSERT_TRUE(Write().ok());
  ASSERT_TRUE(InitConfig().ok());
  EXPECT_EQ(FileJson()["process_id"], 7);
  EXPECT_EQ(FileJson().size(), 6u);
}

// A restart that finds the file gone creates it from this program's view, not from nothing.
TEST_F(ConfigTest, SecondInitRecreatesAMissingFileFromTheStore) {
  ASSERT_TRUE(InitConfig().ok());
  Set(kPortKey, 1455);
  Set("process_id", 7);
  ASSERT_TRUE(Write().ok());
  ASSERT_EQ(::unlink(File().c_str()), 0);
  ASSERT_TRUE(InitConfig().ok());
  json file = FileJson();
  EXPECT_EQ(file[kPortKey], 1455);
  EXPECT_EQ(file["process_id"], 7);
  EXPECT_EQ(file.size(), 6u);
}


std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ConfigTest, SettingsDeeperThanTheReaderTakesAreRefusedBeforeAnythingIsStored) {
  ASSERT_TRUE(InitConfig().ok());
  struct Case {
    size_t depth;  // of the value
    bool stored;
  } cases[] = {{1, true}, {kMaxDepth - 1, true}, {kMaxDepth, false}, {130, false}, {100000, false}};
  for (const auto& c : cases) {
    std::string body = "{\"deep\":" + Nested(c.depth) + ",\"other\":1}";
    const std::string before = ReadFile(File());
    auto parsed = ParseSettings(body);
    ASSERT_EQ(parsed.ok(), c.stored) << c.depth;
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().find("nested deeper than 128 levels"), std::string::npos) << parsed.error();
      EXPECT_EQ(ReadFile(File()), before);
      continue;
    }
    ASSERT_EQ(SetValues(*parsed).outcome, SetOutcome::kOk);
    // Whatever was written, the reader (and so every program) still takes.
    EXPECT_TRUE(ReRead().ok()) << c.depth;
    EXPECT_EQ(DepthOfStored("deep"), c.depth);
  }
  // A value built in memory is held to the same limit by Set, without recursion.
  json deep = json::array();
  for (int i = 0; i < 100000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  Status refused = Set("deep", std::move(deep));  // moved: a copy would recurse
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "value nested deeper than 127 levels");
  EXPECT_TRUE(ReRead().ok());
  EXPECT_EQ(DepthOfStored("deep"), kMaxDepth - 1);
}

TEST_F(ConfigTest, OversizedValuesAndFilesAreRefusedAndLeaveTheStoreAsItWas) {
  ASSERT_TRUE(InitConfig().ok());
  // One value over its limit.
  std::string big = "{\"big\":\"" + std::string(kMaxValueBytes, 'x') + "\"}";
  auto parsed = ParseSettings(big);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().find("key \"big\": value of 65538 bytes is over the limit of 65536"), std::string::npos)
      << parsed.error();
  EXPECT_FALSE(Set("big", std::string(kMaxValueBytes, 'x')).ok());
  EXPECT_FALSE(Get("big").has_value());

  // Values each within the limit until the file would pass its own.
  const std::string chunk(kMaxValueBytes - 100, 'y');
  size_t stored = 0;
  SetValuesResult last;
  for (int i = 0; i < 40; ++i) {
    last = SetValues(json{{"k" + std::to_string(i), chunk}, {"mark" + std::to_string(i), i}});
    if (last.outcome != SetOutcome::kOk) break;
    ++stored;
  }
  EXPECT_EQ(stored, 16u);  // 16 lines of about 65,450 bytes fit in 1 MiB beside the defaults
  EXPECT_EQ(last.outcome, SetOutcome::kRefused);
  EXPECT_NE(last.error.find("over the limit of 1048576"), std::string::npos) << last.error;
  // The refused request left nothing behind, not even its small key, and later writes work.
  const std::string refused_key = "k" + std::to_string(stored);
  EXPECT_FALSE(Get(refused_key).has_value());
  EXPECT_FALSE(Get("mark" + std::to_string(stored)).has_value());
  EXPECT_EQ(GetUint("mark" + std::to_string(stored - 1)), stored - 1);
  EXPECT_LE(ReadFile(File()).size(), kMaxFileBytes);
  EXPECT_EQ(SetValues(json{{"small", 1}}).outcome, SetOutcome::kOk);
  EXPECT_FALSE(FileJson().contains(refused_key));
  EXPECT_EQ(FileJson()["small"], 1);
}

TEST_F(ConfigTest, StaleTemporaryFilesOfDeadWritersAreRemovedUnderTheLock) {
  ASSERT_TRUE(InitConfig().ok());
  const std::string stale = File() + ".Ab3dE9";
  const std::string fresh = File() + ".Zz0000";
  const std::string other = File() + ".bak";  // not a name mkostemp makes
  for (const auto& p : {stale, fresh, other}) WriteFile(p, "{");
  struct timespec old_times[2] = {{std::time(nullptr) - kStaleTempSeconds - 5, 0}, {std::time(nullptr) - kStaleTempSeconds - 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), old_times, 0), 0);
  ASSERT_TRUE(Set("a", 1).ok());
  ASSERT_TRUE(Write().ok());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));  // may belong to a writer that does not lock
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(File() + ".lock"));
}

TEST_F(ConfigTest, StartRemovesEveryTemporaryFileNoLiveWriterHolds) {
  Seed("{}");
  // Left by writers stopped during their write a moment ago, and one a live writer holds.
  const std::string dead = File() + ".Ab3dE9";
  const std::string dead_too = File() + ".x1Y2z3";
  const std::string held = File() + ".Zz0000";
  const std::string other = File() + ".bak";
  for (const auto& p : {dead, dead_too, held, other}) WriteFile(p, "{");
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  ASSERT_TRUE(InitConfig().ok());
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_FALSE(std::filesystem::exists(dead_too));
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_TRUE(std::filesystem::exists(other));
  ::close(holder);
  // A write spares a fresh unheld one: it may belong to a writer of an older build.
  WriteFile(dead, "{");
  ASSERT_TRUE(Set("a", 1).ok());
  ASSERT_TRUE(Write().ok());
  EXPECT_TRUE(std::filesystem::exists(dead));
}

TEST_F(ConfigTest, TemporaryFileIsLockedWhileItExists) {
  ASSERT_TRUE(InitConfig().ok());
  // Watch the folder; once a temporary file is being written, try to lock it from another
  // descriptor: that must fail for as long as the file has its temporary name.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, Folder().c_str(), IN_MODIFY), 0);
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> lockable{0};
  std::thread prober([&] {
    alignas(inotify_event) char buf[4096];
    while (!done) {
      const ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        const std::string name = ev->len ? ev->name : "";
        if (name.rfind("config.json.", 0) != 0 || name == "config.json.lock") continue;
        const int fd = ::open((Folder() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // already renamed
        ++seen;
        // Lockable only once the writer has renamed it (and let go of it).
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          struct stat st {};
          if (::stat((Folder() + "/" + name).c_str(), &st) == 0) ++lockable;
        }
        ::close(fd);
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(Set("n", i).ok());
    ASSERT_TRUE(Write().ok());
  }
  done = true;
  prober.join();
  ::close(watch);
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(lockable.load(), 0);
}

TEST_F(ConfigTest, StopWritesWaitsForTheWriteInProgressAndRefusesLaterOnes) {
  ASSERT_TRUE(InitConfig().ok());
  std::promise<void> entered;
  std::promise<void> release;
  std::thread writer([&] {
    EXPECT_TRUE(Update([&](json& file) {
                  entered.set_value();
                  release.get_future().wait();
                  file["during"] = 1;
                  return Status{};
                }).ok());
  });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [] { StopWrites(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  stopped.get();
  writer.join();
  EXPECT_EQ(FileJson()["during"], 1);
  const std::string before = ReadFile(File());
  ASSERT_TRUE(Set("after", 2).ok());
  EXPECT_FALSE(Write().ok());
  EXPECT_EQ(SetValues(json{{"after", 3}}).outcome, SetOutcome::kWriteFailed);
  EXPECT_FALSE(Update([](json& file) {
                 file["after"] = 4;
                 return Status{};
               }).ok());
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_TRUE(ReRead().ok());
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Folder())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"config.json", "config.json.lock"}));
}

TEST_F(ConfigTest, UpdateIsOneLockedReadModifyWriteOfTheFile) {
  ASSERT_TRUE(InitConfig().ok());
  // Another program's change since our last read is seen by apply and kept.
  json other = FileJson();
  other["process_id"] = 77;
  WriteFile(File(), other.dump());
  int64_t seen = -1;
  ASSERT_TRUE(Update([&seen](json& file) {
                seen = file.value("process_id", int64_t{0});
                file["process_id"] = 0;
                file["Mixed"] = 2.0;
                return Status{};
              }).ok());
  EXPECT_EQ(seen, 77);
  EXPECT_EQ(FileJson()["process_id"], 0);
  EXPECT_EQ(ReadFile(File()).find("2.0"), std::string::npos);  // whole numbers stay whole
  EXPECT_EQ(FileJson()["mixed"], 2);
  EXPECT_EQ(GetUint("mixed"), 2u);  // the view follows the file
  // A failing apply or a result over a limit writes nothing.
  const std::string before = ReadFile(File());
  EXPECT_FALSE(Update([](json&) { return Status{Error{"no"}}; }).ok());
  EXPECT_FALSE(Update([](json& file) {
                 file["deep"] = json::parse(Nested(200));
                 return Status{};
               }).ok());
  EXPECT_EQ(ReadFile(File()), before);
}

// Another program's hold on config.json.lock, through a descriptor of its own (an flock belongs
// to the open file, so this process's writes wait for it as for another process's).
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A write whose lock another program keeps gives up after the wait with kLockedError and changes
// nothing: not the file, and not this program's view for SetValues (Write keeps its value set, to
// write it next time, as after any failed write).
TEST_F(ConfigTest, AnotherProgramsLockEndsAWriteAfterTheWaitAndSetsNothing) {
  using std::chrono::steady_clock;
  ASSERT_TRUE(InitConfig().ok());
  const std::string before = ReadFile(File());
  HeldLock other(File() + ".lock");
  ASSERT_TRUE(other.held());

  struct Case {
    const char* name;
    std::function<std::string()> write;
  } cases[] = {
      {"SetValues",
       [] {
         auto set = SetValues(json{{"k", 1}});
         return set.outcome == SetOutcome::kLocked ? set.error : "outcome " + std::to_string(int(set.outcome));
       }},
      {"Write",
       [] {
         EXPECT_TRUE(Set("j", 2).ok());
         return Write().error();
       }},
      {"Update", [] { return Update([](json& file) {
                               file["u"] = 3;
                               return Status{};
                             }).error(); }},
  };
  for (const auto& c : cases) {
    const auto start = steady_clock::now();
    EXPECT_EQ(c.write(), kLockedError) << c.name;
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, kLockWait - std::chrono::milliseconds(20)) << c.name;
    EXPECT_LT(waited, kLockWait + std::chrono::milliseconds(1500)) << c.name;
  }
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_FALSE(Get("k").has_value());
  EXPECT_FALSE(WaitingForAnotherProgram());

  other.Release();
  EXPECT_EQ(SetValues(json{{"k", 1}}).outcome, SetOutcome::kOk);
  EXPECT_EQ(FileJson()["k"], 1);
  EXPECT_EQ(FileJson()["j"], 2);
  EXPECT_FALSE(FileJson().contains("u"));
}

// A stop ends a wait for another program's lock at once; while interrupted, a write tries the
// lock once, so a free lock is still taken.
TEST_F(ConfigTest, InterruptingEndsALockWaitAtOnceAndLaterWritesTryOnce) {
  using std::chrono::steady_clock;
  ASSERT_TRUE(InitConfig().ok());
  HeldLock other(File() + ".lock");
  ASSERT_TRUE(other.held());
  auto pending = std::async(std::launch::async, [] { return SetValues(json{{"k", 1}}); });
  ASSERT_TRUE(WaitUntil([] { return WaitingForAnotherProgram(); }));
  InterruptLockWaits();
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
  EXPECT_EQ(pending.get().outcome, SetOutcome::kLocked);

  const auto start = steady_clock::now();
  EXPECT_EQ(SetValues(json{{"k", 2}}).outcome, SetOutcome::kLocked);
  EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(500));
  other.Release();
  EXPECT_EQ(SetValues(json{{"k", 3}}).outcome, SetOutcome::kOk);
  EXPECT_EQ(FileJson()["k"], 3);
  ResumeLockWaits();
}

TEST_F(ConfigTest, StopWritesEndsAWaitForAnotherProgramsLockAtOnce) {
  ASSERT_TRUE(InitConfig().ok());
  HeldLock other(File() + ".lock");
  ASSERT_TRUE(other.held());
  auto pending = std::async(std::launch::async, [] { return SetValues(json{{"k", 1}}); });
  ASSERT_TRUE(WaitUntil([] { return WaitingForAnotherProgram(); }));
  auto stopped = std::async(std::launch::async, [] { StopWrites(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
  EXPECT_NE(pending.get().outcome, SetOutcome::kOk);
  stopped.get();
}

TEST(ParsePort, OneRuleForJsonValuesAndText) {
  struct Case {
    json value;
    int expected;  // 0: refused
  };
  // The one table every reader of a port shares: values as JSON text, and texts.
  std::vector<Case> all;
  for (const auto& value : qyx::testing::kPortValueCases) all.push_back({json::parse(value.text), value.port});
  for (const auto& text : qyx::testing::kPortTextCases) all.push_back({std::string(text.text), text.port});
  for (const auto& c : all) {
    auto port = ParsePort(c.value);
    EXPECT_EQ(port.ok(), c.expected != 0) << c.value.dump();
    if (port.ok()) {
      EXPECT_EQ(*port, c.expected) << c.value.dump();
    }
    if (c.value.is_string()) {
      auto text = ParsePort(std::string_view(c.value.get_ref<const std::string&>()));
      EXPECT_EQ(text.ok(), port.ok()) << c.value.dump();
    }
  }
}

}  // namespace
}  // namespace qyx::config
