// The libraries as a host sees them: exported names, loading side by side, log set-up, and
// load-time set-up that survives a broken config.json.
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fake_device_service.h"
#include "loaded_library.h"
#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "test_home.h"
#include "tests/support/fifo.h"
#include "tests/support/process.h"
#include "tests/support/wait_for.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using qyx::testing::ProcessResult;
using qyx::testing::RunProcess;

std::string Env(const char* name) { return ArtefactPath(name); }

// Lists the names a library defines for others by running nm and keeping the third column. If
// popen fails the set is empty, which cannot equal the non-empty sets the caller expects, so the
// test fails instead of passing unnoticed.
std::set<std::string> DynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" + library + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string address, type, name;
    // A defined symbol's line holds address, type letter and name. Lines with fewer than three
    // words are skipped.
    if (in >> address >> type >> name) names.insert(name);
  }
  pclose(p);
  return names;
}

using qyx::testing::ReadFile;
using qyx::testing::WriteFile;

// The command most tests send. The keyboard library answers it with status 0 and the reply "true";
// the mouse library answers status 1, which gives the log tests a success and a failure from one
// text.
const std::string kStatsCommand =
    "<root><device_type key=\"2\"><device key=\"6787\"><sn>ABC</sn><function key=\"4\">"
    "</function></device></device_type></root>";

// A fresh process with its own home runs the probe on one library.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a folder named after itself, so one test's config.json and log files are not
    // seen by another.
    home_ = fs::path(TestHome()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(home_);
  }
  // Follows from the XDG_DATA_HOME given to the probe, home_/data. Tests place config.json here
  // and look for the logs here, so the two paths must change together.
  fs::path Vesk() const { return home_ / "data" / "VESK"; }
  // Runs one command in a new process, so load-time set-up happens afresh and reads the
  // config.json the test wrote beforehand. With start the extra argument is added last, after the
  // command.
  ProcessResult Probe(const char* library_env, const std::string& command, bool start) {
    std::vector<std::string> argv{Env("VESK_SDK_PROBE"), Env(library_env), command};
    if (start) argv.push_back("start");
    return RunProcess(argv, {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                             "PATH=/usr/bin:/bin"});
  }
  fs::path home_;
};

TEST(ExportsTest, EachLibraryExportsExactlyItsEntryPoints) {
  const std::set<std::string> want{"startService", "Post_EntrypointReturn", "postNotification"};
  // Comparing whole sets catches an extra exported name as well as a missing one.
  EXPECT_EQ(DynamicSymbols(Env("VESK_MOUSE_SDK")), want);
  // The keyboard library also exports its text banner renderer and the renderer's driver.
  std::set<std::string> keyboard = want;
  keyboard.insert({"CreateImageWithText", "CreateImageWithTextWapper", "testCreateImageWithText", "main"});
  EXPECT_EQ(DynamicSymbols(Env("VESK_KEYBOARD_SDK")), keyboard);
}

TEST(ExportsTest, BothLibrariesLoadIntoOneProcessAndKeepTheirOwnTables) {
  LoadedLibrary& keyboard = KeyboardLibrary();
  LoadedLibrary& mouse = MouseLibrary();
  Dl_info k{}, m{};
  // Both libraries export the same names, so a lookup could land in the wrong one. dladdr turns
  // each function address back into the file that contains it, which shows that each handle
  // reached its own library.
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(keyboard.post), &k));
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(mouse.post), &m));
  EXPECT_EQ(fs::path(k.dli_fname).filename(), "libvesk_keyboard_sdk.so");
  EXPECT_EQ(fs::path(m.dli_fname).filename(), "libvesk_mouse_sdk.so");

  auto kb = keyboard.Post(kStatsCommand);
  EXPECT_EQ(kb.status, 0);
  EXPECT_EQ(kb.reply, std::optional<std::string>("true"));
  // The mouse table has no key 7 (a keyboard key): unknown key.
  EXPECT_EQ(mouse.Post("<root><device_type><device key=\"6851\"><sn>M</sn><function key=\"7\">"
                       "</function></device></device_type></root>")
                .status,
            1);
  EXPECT_EQ(keyboard.startService(), 0);
  EXPECT_EQ(mouse.startService(), 0);
}

// A host calls the renderer's driver by name, either entry, in a working directory of its own:
// one sample rendering lands there as image.bmp, and nothing else does.
TEST_F(ProbeTest, TextRendererDriverWritesImageBmpIntoTheWorkingDirectory) {
  const struct {
    const char* symbol;
    const char* printed;
  } entries[] = {{"testCreateImageWithText", "called"}, {"main", "main=0"}};
  for (const auto& entry : entries) {
    // One folder for each entry, so the second run cannot pass on the image the first one left.
    const fs::path dir = home_ / entry.symbol;
    fs::create_directories(dir);
    qyx::testing::StartOptions options;
    options.env = std::vector<std::string>{"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                                           "PATH=/usr/bin:/bin"};
    // A sanitizer build draws text in the probe too: fontconfig's cache stays suppressed there.
    if (const char* lsan = std::getenv("LSAN_OPTIONS")) options.env->push_back(std::string("LSAN_OPTIONS=") + lsan);
    options.output = qyx::testing::Output::kCapture;
    options.dir = dir.string();
    auto probe = qyx::testing::Process::Start({Env("VESK_SDK_PROBE"), Env("VESK_KEYBOARD_SDK"), "--call", entry.symbol},
                                              options);
    ASSERT_TRUE(probe) << entry.symbol;
    // A first rendering in a sanitizer build on a busy machine can take a while.
    const std::string out = probe->ReadAll(std::chrono::seconds(60));
    EXPECT_EQ(probe->Wait(std::chrono::seconds(60)), 0) << entry.symbol;
    EXPECT_EQ(out, std::string(entry.printed) + "\n") << entry.symbol;

    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename().string());
    // Compares the complete folder listing, so any additional file left behind fails the test too.
    EXPECT_EQ(names, std::vector<std::string>{"image.bmp"}) << entry.symbol;
    const std::string bmp = ReadFile((dir / "image.bmp").string());
    // 122 bytes come before the pixels, then 208 x 46 pixels of 4 bytes: 122 + 38272 = 38394. This
    // is an ASSERT because the reads below index into the string and need it to be that long.
    ASSERT_EQ(bmp.size(), 122u + 208u * 46u * 4u) << entry.symbol;  // within 208-1046 x 46
    // Reads four bytes, low byte first. The casts to uint8_t matter where char is signed: the
    // width 208 is stored as 0xD0, which would otherwise widen to a negative number and set all
    // the higher bits.
    auto u32 = [&](size_t at) {
      return static_cast<uint32_t>(static_cast<uint8_t>(bmp[at]) | static_cast<uint8_t>(bmp[at + 1]) << 8 |
                                   static_cast<uint8_t>(bmp[at + 2]) << 16 | static_cast<uint8_t>(bmp[at + 3]) << 24);
    };
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(u32(18), 208u);
    // A negative height in a BMP header means that the rows are stored from top to bottom.
    EXPECT_EQ(static_cast<int32_t>(u32(22)), -46);
    // The bit count is only 16 bits wide; the mask drops the half of the next field that u32 reads
    // along with it.
    EXPECT_EQ(u32(28) & 0xFFFF, 32u);  // bits a pixel
    bool ink = false;
    // Looks at the fourth byte of each pixel, from offset 125 in steps of 4. One that is not zero
    // is enough, so an image with the right size but nothing drawn fails.
    for (size_t i = 122 + 3; i < bmp.size(); i += 4) ink |= bmp[i] != 0;
    EXPECT_TRUE(ink) << entry.symbol;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "image.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST_F(ProbeTest, UnreadableConfigDoesNotEndTheHostAndIsNotOverwritten) {
  // JSON cut off in the middle of a number, so parsing it must fail.
  WriteFile(Vesk() / "config.json", "{\"port\": 14");
  for (const char* lib : {"VESK_KEYBOARD_SDK", "VESK_MOUSE_SDK"}) {
    auto r = Probe(lib, kStatsCommand, true);
    EXPECT_EQ(r.exit_code, 0) << lib;
    // Only the presence of a status is checked, since the two libraries answer this command with
    // different ones.
    EXPECT_NE(r.out.find("status="), std::string::npos) << lib;
  }
  // Without start, so the load-time set-up alone has met the broken file, and the command must
  // still succeed.
  auto kb = Probe("VESK_KEYBOARD_SDK", kStatsCommand, false);
  EXPECT_EQ(kb.out, "status=0\nreply=true\n");
  EXPECT_EQ(ReadFile(Vesk() / "config.json"), "{\"port\": 14");
}

// A FIFO as config.json: loading a library (its load-time set-up reads the file), starting it and
// posting a command all go on without waiting for a writer, and the FIFO is left in place.
TEST_F(ProbeTest, FifoAsConfigDoesNotHangTheHost) {
  qyx::testing::Fifo fifo((Vesk() / "config.json").string());
  ASSERT_TRUE(fifo.ok());
  for (const char* lib : {"VESK_KEYBOARD_SDK", "VESK_MOUSE_SDK"}) {
    std::vector<std::string> argv{Env("VESK_SDK_PROBE"), Env(lib), kStatsCommand, "start"};
    auto r = RunProcess(argv,
                        {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(), "PATH=/usr/bin:/bin"},
                        false, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out) << lib;
    EXPECT_EQ(r.exit_code, 0) << lib;
    EXPECT_NE(r.out.find("status="), std::string::npos) << lib << ": " << r.out;
  }
  struct stat st {};
  // lstat looks at the entry itself, so a regular file or a link put in its place would be
  // noticed.
  ASSERT_EQ(::lstat((Vesk() / "config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ProbeTest, StartServiceWritesTheLogFileWithMode0644) {
  // Four backslashes here are two in the file and one in the parsed key. The value 6 lets debug
  // lines through, as the DBG check below needs; LogSwitchOffWritesNothing uses 0.
  WriteFile(Vesk() / "config.json",
            "{\"hkey_local_machine\\\\software\\\\vesk\\\\ferrodock diagnosis\\\\enablelog\": 6}");
  // The probes inherit this umask, so the file shows the mode the library itself asked for. Under
  // a common umask of 022, a request for 0666 would also end up as 0644 and hide the difference.
  mode_t old = umask(0);
  auto kb = Probe("VESK_KEYBOARD_SDK", kStatsCommand, true);
  auto ms = Probe("VESK_MOUSE_SDK", kStatsCommand, true);
  // Restored before the checks, since an ASSERT below may leave the test early and the umask
  // belongs to the whole process.
  umask(old);
  EXPECT_EQ(kb.out, "status=0\nreply=true\n");
  // A failed command prints its status and no reply line.
  EXPECT_EQ(ms.out, "status=1\n");
  for (const char* name : {"vesk.keyboard.log", "vesk.mouse.log"}) {
    struct stat st {};
    ASSERT_EQ(stat((Vesk() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  std::string log = ReadFile(Vesk() / "vesk.keyboard.log");
  EXPECT_NE(log.find(" DBG "), std::string::npos) << log;
  EXPECT_NE(log.find("> === StartService ===\n"), std::string::npos) << log;
  EXPECT_NE(log.find("> Function ok: 4\n"), std::string::npos) << log;
  EXPECT_NE(log.find("> Post_EntrypointReturn success\n"), std::string::npos) << log;
  std::string mouse_log = ReadFile(Vesk() / "vesk.mouse.log");
  EXPECT_NE(mouse_log.find(" ERR "), std::string::npos) << mouse_log;
  EXPECT_NE(mouse_log.find("> Function failed: 4\n"), std::string::npos) << mouse_log;
}

TEST_F(ProbeTest, LogFileThatCannotBeOpenedLeavesLoggingOnStandardError) {
  WriteFile(Vesk() / "config.json",
            "{\"hkey_local_machine\\\\software\\\\vesk\\\\ferrodock diagnosis\\\\enablelog\": 6}");
  fs::create_directories(Vesk() / "vesk.keyboard.log");  // a folder cannot be opened for writing
  // Standard error is merged into the output because the log lines are expected there once the
  // file cannot be opened. The command itself must still succeed.
  auto kb = RunProcess({Env("VESK_SDK_PROBE"), Env("VESK_KEYBOARD_SDK"), kStatsCommand, "start"},
                       {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                        "PATH=/usr/bin:/bin"},
                       /*merge_stderr=*/true);
  EXPECT_EQ(kb.exit_code, 0);
  EXPECT_NE(kb.out.find("> Failed to open log file\n"), std::string::npos) << kb.out;
  EXPECT_NE(kb.out.find("> === StartService ===\n"), std::string::npos) << kb.out;
  EXPECT_NE(kb.out.find("status=0\nreply=true\n"), std::string::npos) << kb.out;
  EXPECT_TRUE(fs::is_directory(Vesk() / "vesk.keyboard.log"));
}

// The log lines of each outcome, as a host's standard error shows them after startService.
TEST_F(ProbeTest, LogsEachOutcomeWithItsFixedText) {
  FakeDeviceService fake;
  // Makes the fake service refuse the request that function 18 sends, while the next line refuses
  // the button request of function 0. These two go through different calls and log different
  // texts.
  fake.ScriptStatus(FromHex("51 31"), 500, "{\"error\":\"failed to send command\"}");
  fake.SetRoute("POST", "/device/keyevent", 500, "{\"error\":\"refused\"}");
  // The port in config.json leads the library to the fake service, so the fake has to be running
  // before this file is written.
  WriteFile(Vesk() / "config.json",
            "{\"hkey_local_machine\\\\software\\\\vesk\\\\ferrodock diagnosis\\\\enablelog\": 6, "
            "\"port\": " + std::to_string(fake.port()) + "}");
  auto command = [](const std::string& key, const std::string& params) {
    return "<root><device_type key=\"2\"><device key=\"6787\"><sn>ABC</sn><function key=\"" +
           key + "\">" + params + "</function></device></device_type></root>";
  };
  struct Case {
    const char* name;
    std::string command;
    // Pieces that must each occur somewhere in the output; their order is not checked. In the
    // success case the log shows a backslash and the letter n after "Received command:", not a
    // line break.
    std::vector<std::string> lines;
  } cases[] = {
      {"success", kStatsCommand,
       {" DBG ", "> Received command: \\n" + kStatsCommand + "\n", "> Function ok: 4\n",
        "> Response: true\n", "> Post_EntrypointReturn success\n", "status=0\nreply=true\n"}},
      {"service error", command("18", "<polling_rate>3</polling_rate>"),
       {" ERR ", "> SendCommand response error: {\"error\":\"failed to send command\"}\n",
        "> Function failed: 18\n", "> Post_EntrypointReturn failed\n", "status=1\n"}},
      {"unknown key", command("99", ""),
       {"> Function not found: 99\n", "> Post_EntrypointReturn failed\n", "status=1\n"}},
      {"bad number", command("18", "<polling_rate>x</polling_rate>"),
       {"> Unmarshal Error: ", "status=1\n"}},
      {"button request refused", command("0", ""),
       {"> SendKeyEventCommand response error: {\"error\":\"refused\"}\n",
        "> SendKeyEventCommand Error: {\"error\":\"refused\"}\n", "> Function failed: 0\n"}},
  };
  for (const auto& c : cases) {
    // A new process for each case, so lines logged by an earlier case cannot satisfy a later one.
    auto r = RunProcess({Env("VESK_SDK_PROBE"), Env("VESK_KEYBOARD_SDK"), c.command, "start"},
                        {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                         "PATH=/usr/bin:/bin"},
                        /*merge_stderr=*/true);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    for (const auto& line : c.lines) {
      EXPECT_NE(r.out.find(line), std::string::npos) << c.name << ": no \"" << line << "\" in\n"
                                                     << r.out;
    }
  }
}

// A host that sends commands with logging on and then forks: each child sends one more command and
// ends through exit(), whatever the library's log writer was doing at the fork.
TEST_F(ProbeTest, AChildForkedByAHostWithLoggingOnEndsThroughExit) {
  FakeDeviceService fake;
  WriteFile(Vesk() / "config.json",
            "{\"hkey_local_machine\\\\software\\\\vesk\\\\ferrodock diagnosis\\\\enablelog\": 6, "
            "\"port\": " + std::to_string(fake.port()) + "}");
  // A forked child keeps only the thread that called fork, so a lock held by a log writer thread
  // at that moment would never be released in the child. A child stuck that way at exit shows up
  // as a time-out here.
  auto r = RunProcess({Env("VESK_SDK_PROBE"), Env("VESK_KEYBOARD_SDK"), kStatsCommand, "start", "--fork", "0,0,10,100"},
                      {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(), "PATH=/usr/bin:/bin"},
                      /*merge_stderr=*/false, std::chrono::seconds(50));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "child 0: exit=0\nchild 0: exit=0\nchild 10: exit=0\nchild 100: exit=0\n");
  const std::string log = ReadFile(Vesk() / "vesk.keyboard.log");
  size_t oks = 0;
  // Stepping one past each match keeps find from returning the same one again; the loop ends at
  // npos.
  for (size_t at = 0; (at = log.find("> Function ok: 4\n", at)) != std::string::npos; ++at) ++oks;
  EXPECT_EQ(oks, 8u) << log;  // the parent's four commands and one of each child
}

TEST_F(ProbeTest, LogSwitchOffWritesNothing) {
  WriteFile(Vesk() / "config.json",
            "{\"hkey_local_machine\\\\software\\\\vesk\\\\ferrodock diagnosis\\\\enablelog\": 0}");
  auto kb = Probe("VESK_KEYBOARD_SDK", kStatsCommand, true);
  // Switching the log off must not change the answer to the command.
  EXPECT_EQ(kb.out, "status=0\nreply=true\n");
  EXPECT_EQ(ReadFile(Vesk() / "vesk.keyboard.log"), "");
}

TEST(NotificationTest, PostNotificationReachesObserversOnTheSessionBus) {
  // The private bus is started first, so that the observer and the library's post meet on it and
  // not on the user's own session bus.
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error();
  auto center = platform::notify::DistributedCenter::Create();
  ASSERT_TRUE(center.ok()) << center.error();
  // The observer may be called on another thread, so the callback, the wait and the final
  // comparison all take this lock before touching messages.
  std::mutex mutex;
  std::vector<std::string> messages;
  auto observer = (*center)->observe(
      "com.vesk.qyx.event.sdk.test",
      [&](const std::string&, const platform::notify::UserInfo& info) {
        std::lock_guard<std::mutex> hold(mutex);
        auto it = info.find("message");
        // A missing or non-text message is recorded as "?", so the wait ends at once and the
        // comparison shows what went wrong.
        messages.push_back(it != info.end() && it->second.asText() ? *it->second.asText() : "?");
      });
  ASSERT_TRUE(observer.ok()) << observer.error();
  // The quotation marks in the text check that it arrives unchanged.
  KeyboardLibrary().postNotification("com.vesk.qyx.event.sdk.test", "hello \"there\"");
  // The result of the wait is not used: if nothing arrives, messages stays empty and the
  // comparison below fails.
  qyx::testing::WaitFor([&] {
    std::lock_guard<std::mutex> hold(mutex);
    return !messages.empty();
  });
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(messages, std::vector<std::string>{"hello \"there\""});
}

}  // namespace
}  // namespace vesk::testing
