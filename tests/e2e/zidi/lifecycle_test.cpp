// One instance, the UI host it opens, relaunches, wake from sleep, the orderly end (a lost display
// too) and the command line.
#include <sstream>

#include "tests/e2e/zidi/fixture.h"
#include "tests/support/command_line.h"

namespace zidi_e2e {

using qyx::testing::ExpectAnswer;
using qyx::testing::Replaced;
using qyx::testing::RunApart;

// The end of a sleep reaches the add-on as device.wakeup with empty user information; the
// announcement before the sleep does nothing.
TEST_F(ZidiE2ETest, WakeFromSleepIsRelayed) {
  StartZidi({"--agent"});
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
  EmitPrepareForSleep(true);
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(recorder_.Named(Event("device.wakeup")).empty());
  EmitPrepareForSleep(false);
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Named(Event("device.wakeup")).empty(); }));
  EXPECT_TRUE(recorder_.Named(Event("device.wakeup"))[0].userInfo.empty());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorder_.Named(Event("device.wakeup")).size(), 1u);
}
// SIGTERM with the gate open: exit 0 within 3 s, the service's port closed, the hub told 1001,
// the framework running on.
TEST_F(ZidiE2ETest, SigtermEndsInOrder) {
  UseFramework();
  AgreedEarlier();
  StartZidi({"--agent"});
  const int port = WaitForServicePort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitFor([&] { return HubHas("trayIcon"); }, 15s));
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(zidi_->pid(), SIGTERM), 0);
  EXPECT_EQ(zidi_->Wait(10s), 0);
  EXPECT_LE(Clock::now() - sent, 3000ms);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1s);
  EXPECT_FALSE(client.Get("/device/list"));
  EXPECT_TRUE(LogHas("=== App Will Terminate ===", 0ms));
  EXPECT_EQ(HubClosed("trayIcon"), std::vector<int>{1001});
}

// A second start asks the running instance to come forward and leaves at once; starts at login
// or by a relaunch open no UI host and, with an instance running, leave quietly.
TEST_F(ZidiE2ETest, OneInstanceAndTheUIHost) {
  StartZidi({});
  // A plain start opens the UI host beside the program.
  ASSERT_TRUE(WaitFor([&] { return UILog().find("ready") != std::string::npos; }));
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));

  const auto began = Clock::now();
  auto second = qyx::testing::RunProcess({program_}, Env(), true, 20s);
  const auto took = Clock::now() - began;
  EXPECT_EQ(second.exit_code, 0) << second.out;
  EXPECT_LE(took, 1000ms);
  // The first instance was reopened: it brought the running UI host forward.
  ASSERT_TRUE(WaitFor([&] { return UILog().find("Activate") != std::string::npos; }));
  EXPECT_EQ(LogCount("=== App Did Finish Launchinh ==="), 1u);

  for (const char* quiet : {"--agent", "--restart"}) {
    const auto before = UILog();
    auto again = qyx::testing::RunProcess({program_, quiet}, Env(), true, 30s);
    EXPECT_EQ(again.exit_code, 0) << quiet << ": " << again.out;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(UILog(), before) << quiet;
  }
  EXPECT_EQ(zidi_->Wait(0ms), std::nullopt);  // the first one runs on
}

// The UI host started while the gate is open (the service's port, the bus and the device handles
// open in the program) gets no descriptor of the program: only its standard three.
TEST_F(ZidiE2ETest, AStartedUIHostHoldsNoSocketOfTheProgram) {
  AgreedEarlier();
  StartZidi({});
  ASSERT_TRUE(WaitFor([&] { return UILog().find("ready") != std::string::npos; }));
  ASSERT_GT(WaitForServicePort(), 0);
  const pid_t ui = std::stoi(ReadFile(dir_ + "/ui.pid"));
  ASSERT_EQ(::kill(ui, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return ::kill(ui, 0) != 0; }));
  fs::remove(dir_ + "/ui.fds");
  fs::remove(dir_ + "/ui.log");
  // Reopening the running instance starts the UI host again.
  auto second = qyx::testing::RunProcess({program_}, Env(), true, 20s);
  EXPECT_EQ(second.exit_code, 0) << second.out;
  ASSERT_TRUE(WaitFor([&] { return UILog().find("ready") != std::string::npos; }));
  const std::string fds = ReadFile(dir_ + "/ui.fds");
  // Each descriptor is /dev/null (the standard three, and the shell's copy of its standard output
  // while the loop writes the record), the record or the script the shell reads.
  std::istringstream lines(fds);
  std::string line;
  int devNull = 0;
  while (std::getline(lines, line)) {
    if (line == "/dev/null") {
      ++devNull;
      continue;
    }
    EXPECT_TRUE(line == dir_ + "/ui.fds" || line == binDir_ + "/fduiservice") << line;
  }
  EXPECT_GE(devNull, 2) << fds;
}

// A relaunch that starts while its predecessor is still ending waits for the name and then runs;
// it does not end quietly and leave nothing running.
TEST_F(ZidiE2ETest, ARelaunchTakesOverOnceItsPredecessorLeaves) {
  StartZidi({"--agent"});
  ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
  qyx::testing::StartOptions options{Env(), qyx::testing::Output::kAppendToFile, dir_, dir_ + "/relaunched.log"};
  auto relaunched = Process::Start({program_, "--restart"}, options);
  ASSERT_TRUE(relaunched);
  second_ = std::make_unique<Process>(std::move(*relaunched));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(second_->Wait(0ms), std::nullopt);  // still waiting for the name
  ASSERT_EQ(::kill(zidi_->pid(), SIGTERM), 0);
  EXPECT_EQ(zidi_->Wait(10s), 0);
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir_ + "/relaunched.log").find("=== App Did Finish Launchinh ===") != std::string::npos;
  }));
  EXPECT_EQ(second_->Wait(0ms), std::nullopt);
  // It serves the application's name now: a second start's Activate reaches it.
  auto again = qyx::testing::RunProcess({program_, "--agent"}, Env(), true, 30s);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(LogCount("=== App Did Finish Launchinh ==="), 1u);
  ASSERT_EQ(::kill(second_->pid(), SIGTERM), 0);
  EXPECT_EQ(second_->Wait(10s), 0);
}

TEST_F(ZidiE2ETest, QuietStartsOpenNoUIHost) {
  for (const char* quiet : {"--agent", "--restart"}) {
    StartZidi({quiet});
    ASSERT_TRUE(LogHas("=== App Did Finish Launchinh ==="));
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(fs::exists(dir_ + "/ui.pid")) << quiet;
    zidi_->Stop(5s);
    zidi_.reset();
    fs::remove(LogPath());
  }
}


// The display going away (the user logging out) ends the program in order, as SIGTERM does, and
// without a signal: the service's devices announced gone while the bus answers, its exit line
// (on standard error) the last line of the program. Five runs on a display of their own each; in
// the last two the session bus goes with the display, as it does at a logout.
TEST_F(ZidiE2ETest, ALostDisplayEndsInOrder) {
  ASSERT_TRUE(qyx::testing::DevsimCall(socket_, {{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787},
                                                 {"serial", "KB0000000001"}})
                  .value("ok", false));
  AgreedEarlier();
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const bool withBus = run >= 3;
    if (run > 0) {
      xvfb_ = qyx::testing::Xvfb::Start({800, 600, tray_});
      ASSERT_TRUE(xvfb_);
      if (!sessionBus_) {
        auto session = platform::notify::PrivateBus::Start();
        ASSERT_TRUE(session.ok()) << session.error();
        sessionBus_ = std::move(*session);
      }
    }
    Recorder gone;
    gone.Start({Event("device.disconnected")});
    StartZidi({"--agent"});
    const int port = WaitForServicePort();
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    ASSERT_TRUE(WaitFor([&] {
      auto res = client.Get("/device/list");
      return res && res->body.find("6787") != std::string::npos;
    }));

    xvfb_.reset();
    if (withBus) {
      gone.Stop();
      sessionBus_.reset();
    }
    const auto status = zidi_->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_NE(*status, -1) << "ended by a signal";
    if (!withBus) {
      EXPECT_FALSE(gone.Named(Event("device.disconnected")).empty());
    }
    std::string last;
    std::istringstream lines(ReadFile(LogPath()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) last = line;
    }
    EXPECT_NE(last.find("------ Service exit ------"), std::string::npos) << last;
    EXPECT_TRUE(LogHas("=== App Will Terminate ===", 0ms));
    zidi_.reset();
    fs::remove(LogPath());
  }
}

// The command line is read before anything starts: --help and --version answer on standard output,
// an unknown option gives the usage on standard error with status 2, and without a display one line
// says so with status 1. None of them starts the UI host.
TEST_F(ZidiE2ETest, TheCommandLineAnswersBeforeAnythingStarts) {
  const auto withDisplay = Env();
  const auto noDisplay = Replaced(Env(), {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"});
  const auto unreachable = Replaced(Env(), {"DISPLAY=:9999", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"});
  const qyx::testing::CommandLineCase cases[] = {
      {{"--help"}, &withDisplay, 0, "Usage: ferrodock-zidi [options]\n", ""},
      {{"-h"}, &noDisplay, 0, "Usage: ferrodock-zidi [options]\n", ""},
      {{"--version"}, &withDisplay, 0, "ferrodock-zidi 1.", ""},
      {{"--agent", "--bogus"}, &withDisplay, 2, "", "ferrodock-zidi: Unknown option 'bogus'.\nUsage: ferrodock-zidi"},
      {{}, &noDisplay, 1, "", "ferrodock-zidi: no display to open (DISPLAY unset): "},
      {{"--agent"}, &unreachable, 1, "", "ferrodock-zidi: no display to open (DISPLAY=:9999): "},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto outcome = RunApart(argv, *c.env, dir_ + "/err.txt", 10s);
    ExpectAnswer(c, outcome);
    if (c.status == 0) {
      EXPECT_NE(outcome.out.find(c.args[0] == "--version" ? "\n" : "--agent"), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ + "/ui.pid"));
  EXPECT_TRUE(ProcessesOf(program_).empty());
}

}  // namespace zidi_e2e
