// Start-up decisions that meet other programs: the single instance and the gear application.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "FDUIService/AppDelegate.h"
#include "FDUIService/tests/recording_log.h"
#include "platform/desktop/testing/fake_application_bus.h"
#include "tests/support/temp_home.h"

namespace fdui {
namespace {

using platform::desktop::NameOwnership;
using platform::desktop::testing::FakeApplicationBus;

// Each test builds its delegate from Options(), which points it at the fake bus, a temporary
// directory and a recorder, so no real process or session bus is touched. The delegate holds plain
// pointers to bus_ and log_; as a local of the test body it is gone before the fixture's members
// are.
class FduiAppDelegateTest : public ::testing::Test {
 protected:
  AppDelegate::Options Options() {
    AppDelegate::Options options;
    options.bus = &bus_;
    options.executableDir = QString::fromStdString(dir_.path());
    options.startDetached = [this](const QString& program) {
      started_.push_back(program.toStdString());
      // Reports a successful launch though nothing runs; the tests look only at the recorded path.
      return true;
    };
    options.logger = log_.get();
    return options;
  }
  // The file lies in the directory given as executableDir. chmod sets the mode exactly, where a
  // mode given at creation would be cut by the umask.
  std::string GearProgram(mode_t mode) {
    const std::string path = dir_.path() + "/ferrodock-zidi";
    qyx::testing::WriteFile(path, "#!/bin/sh\n");
    chmod(path.c_str(), mode);
    return path;
  }

  FakeApplicationBus bus_;
  qyx::testing::TempDir dir_{"fdui-delegate"};
  test::RecordingLog log_;
  std::vector<std::string> started_;
};

TEST_F(FduiAppDelegateTest, FirstInstanceOwnsTheNameAndServesTheApplication) {
  AppDelegate delegate(Options());
  int reopens = 0, quits = 0;
  QObject::connect(&delegate, &AppDelegate::reopenRequested, [&] { ++reopens; });
  QObject::connect(&delegate, &AppDelegate::quitRequested, [&] { ++quits; });
  EXPECT_EQ(delegate.claimSingleInstance(), AppDelegate::Instance::first);
  EXPECT_EQ(bus_.ownedNames, std::vector<QString>{"com.vesk.fdgearmac.ui"});
  EXPECT_EQ(bus_.exportedPaths, std::vector<QString>{"/com/vesk/fdgearmac/ui"});
  EXPECT_TRUE(bus_.activations.empty());

  // Signals raised by hand take the place of requests from another process; a count of exactly one
  // also shows that nothing is connected twice.
  emit bus_.activateRequested({});
  emit bus_.quitRequested();
  EXPECT_EQ(reopens, 1);
  EXPECT_EQ(quits, 1);
}

TEST_F(FduiAppDelegateTest, SecondInstanceActivatesTheFirstAndLeaves) {
  // Both settings are needed to describe a name held elsewhere: the claim is refused, and the name
  // has an owner to activate.
  bus_.ownAnswer = NameOwnership::taken;
  bus_.setOwner("com.vesk.fdgearmac.ui");
  AppDelegate delegate(Options());
  std::vector<bool> answers;
  EXPECT_EQ(delegate.claimSingleInstance([&](bool answered) { answers.push_back(answered); }),
            AppDelegate::Instance::alreadyRunning);
  ASSERT_EQ(bus_.activations.size(), 1u);
  EXPECT_EQ(bus_.activations[0].name, "com.vesk.fdgearmac.ui");
  EXPECT_EQ(bus_.activations[0].path, "/com/vesk/fdgearmac/ui");
  EXPECT_TRUE(bus_.exportedPaths.empty());
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST_F(FduiAppDelegateTest, WithoutABusItRunsAndSaysSo) {
  bus_.busPresent = false;
  // An executable program is present, so an empty started_ can only come from the missing bus.
  GearProgram(0755);
  AppDelegate delegate(Options());
  EXPECT_EQ(delegate.claimSingleInstance(), AppDelegate::Instance::first);
  delegate.openFDMainAppIfNeeded();
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(log_.has("No session bus"));
}

TEST_F(FduiAppDelegateTest, StartsTheGearApplicationOnlyWhenItsNameHasNoOwner) {
  struct Case {
    const char* what;
    bool running;
    int mode;  // -1: no program beside ours
    bool started;
  };
  const Case cases[] = {
      {"not running, program there", false, 0755, true},
      {"running", true, 0755, false},
      {"program missing", false, -1, false},
      {"program not executable", false, 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the program an earlier case left, or "program missing" would find it. In the first
    // round there is no file, and the ignored result is harmless.
    std::remove((dir_.path() + "/ferrodock-zidi").c_str());
    started_.clear();
    bus_.setOwner("com.vesk.fdgearmac", c.running);
    std::string program;
    if (c.mode >= 0) program = GearProgram(static_cast<mode_t>(c.mode));
    AppDelegate delegate(Options());
    delegate.openFDMainAppIfNeeded();
    EXPECT_EQ(started_, c.started ? std::vector<std::string>{program} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace fdui
