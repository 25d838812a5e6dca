// The settings page's model: the log switch, its consent and the posts on the distributed centre,
// the stored "kDidEnableLog", the information icon and the export button.
#include <QSettings>

#include <chrono>
#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FDUIService/Utils/LogExporter.h"
#include "FDUIService/ViewModel/SettingsModel.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "platform/desktop/testing/qt_wait.h"
#include "platform/notify/notify.h"
#include "tests/support/temp_home.h"

namespace fdui {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing::SpinUntil;
using platform::notify::FakeCenter;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

// Spelled out here instead of being taken from the model's side, so a changed name there fails the
// comparison of posts.
constexpr const char* kEnable = "com.vesk.qyx.event.setting.log.enable";
constexpr const char* kDisable = "com.vesk.qyx.event.setting.log.disable";

enum class Step { switchOn, switchOff, agree, disagree, showAgain, reopen };

// One row of the table: what is stored at the start, the steps, then the state compared once after
// the last step. The rows fill it by position, so moving or inserting a field shifts the meaning
// of every row below.
struct Case {
  const char* name;
  std::optional<bool> stored;  // "kDidEnableLog" before the model is made
  std::vector<Step> steps;
  bool enableLog;
  bool consentShown;
  std::optional<bool> key;  // what is stored afterwards (nullopt: nothing)
  std::vector<std::string> posts;
  // Signals standing for the local notifications, in order.
  std::vector<std::string> local;
};

// GoogleTest finds this by argument lookup, so it stays in the namespace of Case. Without it a
// failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The centre belongs to the fixture and not to the model, so the posts made before and after a
// reopen gather in one list. A new fixture is made for each row, and no stored key or post passes
// from one row to the next.
class SettingsModelTest : public ::testing::TestWithParam<Case> {
 protected:
  // Each call makes another QSettings object on the same file. Objects on one file within a
  // process see each other's changes at once, so StoredKey reads what the model wrote without a
  // sync.
  std::unique_ptr<QSettings> Settings() {
    return std::make_unique<QSettings>(QString::fromStdString(dir_.path() + "/ui.conf"), QSettings::IniFormat);
  }
  std::optional<bool> StoredKey() {
    auto settings = Settings();
    // Keeps a key that was never written apart from a stored false, which the bool below cannot
    // do: the row "no key: off" expects nullopt, the row for disagree expects false.
    if (!settings->contains(kDidEnableLogKey)) return std::nullopt;
    return StoredDidEnableLog(*settings);
  }
  std::vector<std::string> PostNames() const {
    std::vector<std::string> names;
    for (const auto& p : center_.posts()) {
      // A check that doesn't stop the loop: a post with unexpected data is reported and its name
      // still counts in the order of posts.
      EXPECT_TRUE(p.userInfo.empty()) << p.name;
      names.push_back(p.name);
    }
    return names;
  }

  TempDir dir_{"fdui-settings"};
  FakeCenter center_;
};

// Used for the first model and for the one after a reopen, both writing into the same `local`, so
// the list runs on across the restart. `local` has to outlive the model, since the handlers keep a
// reference to it.
std::unique_ptr<SettingsModel> MakeModel(FakeCenter& center, QSettings& settings, std::vector<std::string>& local) {
  auto model = std::make_unique<SettingsModel>(&center, &settings, nullptr);
  QObject::connect(model.get(), &SettingsModel::enableLogShow, [&local] { local.push_back("nEnableLog_Show"); });
  // The handler keeps the raw pointer because `model` is a local variable that is gone once this
  // function returns. The connection ends with the model, so the pointer is not used after it.
  QObject::connect(model.get(), &SettingsModel::enableLogResultAgree,
                   [&local, m = model.get()] {
                     // The dialog has hidden itself before it answers.
                     EXPECT_FALSE(m->consentShown());
                     local.push_back("nEnableLogResult_Agree");
                   });
  QObject::connect(model.get(), &SettingsModel::enableLogResultDisagree, [&local, m = model.get()] {
    EXPECT_FALSE(m->consentShown());
    local.push_back("nEnableLogResult_Disagree");
  });
  return model;
}

TEST_P(SettingsModelTest, SwitchConsentAndPosts) {
  const Case& c = GetParam();
  auto settings = Settings();
  // Asks whether the row has a value, not whether it is true: a stored false is written as well,
  // as in the row that quits during the dialog.
  if (c.stored) {
    settings->setValue(kDidEnableLogKey, *c.stored);
    settings->sync();
  }
  std::vector<std::string> local;
  auto model = MakeModel(center_, *settings, local);
  for (Step step : c.steps) {
    switch (step) {
      case Step::switchOn: model->setEnableLog(true); break;
      case Step::switchOff: model->setEnableLog(false); break;
      case Step::agree: model->agree(); break;
      case Step::disagree: model->disagree(); break;
      // Emits the model's own signal from outside, as a second request to show the dialog. The
      // signal is recorded again, but the state has to stay as it was.
      case Step::showAgain: emit model->enableLogShow(); break;
      case Step::reopen:
        // The application ends and starts again: a new model from what was stored.
        model.reset();
        // The old model was given a pointer to the old settings object, so it is destroyed first
        // and only then is that object replaced.
        settings = Settings();
        model = MakeModel(center_, *settings, local);
        break;
    }
  }
  EXPECT_EQ(model->enableLog(), c.enableLog);
  EXPECT_EQ(model->consentShown(), c.consentShown);
  EXPECT_FALSE(model->exportEnabled());  // no exporter
  EXPECT_EQ(StoredKey(), c.key);
  EXPECT_EQ(PostNames(), c.posts);
  EXPECT_EQ(local, c.local);
}

// The row that quits during the dialog, traced: false is stored, switchOn shows the dialog but
// leaves the key alone, and reopen makes a model that reads false again. So the switch is off,
// nothing was posted, and the one show signal remains in the list.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsModelTest,
    ::testing::Values(
        Case{"no key: off", std::nullopt, {}, false, false, std::nullopt, {}, {}},
        Case{"stored true: on", true, {}, true, false, true, {}, {}},
        Case{"switch on: dialog, nothing posted, key not true", std::nullopt, {Step::switchOn}, true, true,
             std::nullopt, {}, {"nEnableLog_Show"}},
        Case{"agree: one enable, key true", std::nullopt, {Step::switchOn, Step::agree}, true, false, true, {kEnable},
             {"nEnableLog_Show", "nEnableLogResult_Agree"}},
        Case{"disagree: disable, off, key false", std::nullopt, {Step::switchOn, Step::disagree}, false, false, false,
             {kDisable}, {"nEnableLog_Show", "nEnableLogResult_Disagree"}},
        Case{"off: disable at once, no dialog", true, {Step::switchOff}, false, false, false, {kDisable}, {}},
        Case{"second show changes nothing", std::nullopt, {Step::switchOn, Step::showAgain}, true, true, std::nullopt,
             {}, {"nEnableLog_Show", "nEnableLog_Show"}},
        Case{"answers while hidden are ignored", std::nullopt, {Step::agree, Step::disagree}, false, false,
             std::nullopt, {}, {}},
        Case{"a double click answers once", std::nullopt, {Step::switchOn, Step::agree, Step::agree}, true, false,
             true, {kEnable}, {"nEnableLog_Show", "nEnableLogResult_Agree"}},
        Case{"quit during the dialog: off after the restart", false, {Step::switchOn, Step::reopen}, false, false,
             false, {}, {"nEnableLog_Show"}},
        Case{"agreed, then off later", std::nullopt, {Step::switchOn, Step::agree, Step::switchOff}, false, false,
             false, {kEnable, kDisable}, {"nEnableLog_Show", "nEnableLogResult_Agree"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "no key: off" becomes
      // "no_key__off". Two rows that differ only in punctuation would clash. The cast is needed
      // because isalnum is undefined for negative char values.
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// An INI value comes back as text, and QVariant's own toBool would take both "yes" and "1" for
// true. These rows hold StoredDidEnableLog to the stricter reading; the last row has no key at
// all.
TEST(SettingsModelStored, OnlyABooleanTrueCountsAsOn) {
  TempDir dir("fdui-settings");
  const std::string path = dir.path() + "/ui.conf";
  struct Row {
    const char* ini;
    bool on;
  };
  for (const Row& row : {Row{"kDidEnableLog=true\n", true}, Row{"kDidEnableLog=false\n", false},
                         Row{"kDidEnableLog=yes\n", false}, Row{"kDidEnableLog=1\n", false},
                         Row{"kDidEnableLog=@Invalid()\n", false}, Row{"", false}}) {
    // Keys under [General] are read without a group prefix, so the plain key name finds them. The
    // file is written before the QSettings object is made, because an older object could answer
    // from what it had already read.
    WriteFile(path, std::string("[General]\n") + row.ini);
    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    EXPECT_EQ(StoredDidEnableLog(settings), row.on) << row.ini;
  }
}

TEST(SettingsModelInfo, PictureFollowsHoverOnly) {
  TempDir dir("fdui-settings");
  QSettings settings(QString::fromStdString(dir.path() + "/ui.conf"), QSettings::IniFormat);
  FakeCenter center;
  SettingsModel model(&center, &settings, nullptr);
  int changes = 0;
  QObject::connect(&model, &SettingsModel::infoHoveredChanged, [&] { ++changes; });
  EXPECT_EQ(model.infoImage(), "icInfo_normal");
  model.setInfoHovered(true);
  EXPECT_EQ(model.infoImage(), "icInfo_hover");
  // Setting the value it already has must not signal: three calls in all, but the count at the end
  // is two.
  model.setInfoHovered(true);
  model.setInfoHovered(false);
  EXPECT_EQ(model.infoImage(), "icInfo_normal");
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(center.posts().empty());
}

// A dialog that keeps the answer until the test gives it.
class HeldDialog final : public SaveLocationDialog {
 public:
  // Returns at once with the answer still owed, so the export stays running for as long as the
  // test likes.
  void ask(const QString&, Done done) override { held = std::move(done); }
  Done held;
};

// Follows one model through two exports, the first failing and the second cancelled. The dialog
// and the exporter are declared before the model, so they outlive it when the test ends.
TEST(SettingsModelExport, ButtonFollowsTheSwitchIsInertWhileRunningAndShowsAFailure) {
  qyx::testing::TempHome home("fdui-settings-home");
  WriteFile(home.DataHome() + "/VESK/config.json", "{}");
  TempDir dir("fdui-settings");
  QSettings settings(QString::fromStdString(dir.path() + "/ui.conf"), QSettings::IniFormat);
  FakeCenter center;
  HeldDialog dialog;
  LogExporter exporter(dialog, vesk::shared::VESKLog::shared());
  SettingsModel model(&center, &settings, &exporter);

  EXPECT_FALSE(model.exportEnabled());
  model.generateLogData();  // off: nothing happens
  EXPECT_FALSE(exporter.running());

  model.setEnableLog(true);
  // The button is enabled by the switch itself, while the consent is still open; agree comes only
  // afterwards.
  EXPECT_TRUE(model.exportEnabled());
  model.agree();
  int enabledChanges = 0;
  // Connected after the switch and the consent, so the count holds only what the export causes.
  QObject::connect(&model, &SettingsModel::exportEnabledChanged, [&] { ++enabledChanges; });
  model.generateLogData();
  EXPECT_TRUE(exporter.running());
  EXPECT_FALSE(model.exportEnabled());
  EXPECT_GT(enabledChanges, 0);
  // The export counts as running at once, but the dialog is awaited through the event loop.
  // Stopping here on failure matters, since calling an empty `held` would throw.
  ASSERT_TRUE(SpinUntil([&] { return static_cast<bool>(dialog.held); }));

  // A place that cannot be written: the failure is shown.
  auto answer = std::exchange(dialog.held, nullptr);
  // The folder "missing" was never made, so no file can be created at this path. `held` was
  // emptied beforehand, so the later wait for it can only be met by a second question.
  answer(QString::fromStdString(dir.path() + "/missing/logs.zip"));
  ASSERT_TRUE(SpinUntil([&] { return !exporter.running(); }));
  EXPECT_TRUE(model.exportFailed());
  EXPECT_TRUE(model.exportEnabled());

  // The next export clears it.
  model.generateLogData();
  // Cleared as the export starts, before the dialog has been answered.
  EXPECT_FALSE(model.exportFailed());
  ASSERT_TRUE(SpinUntil([&] { return static_cast<bool>(dialog.held); }));
  // No path means the user cancelled, which ends the export without counting as a failure.
  std::exchange(dialog.held, nullptr)(std::nullopt);
  ASSERT_TRUE(SpinUntil([&] { return !exporter.running(); }));
  EXPECT_FALSE(model.exportFailed());
}

}  // namespace
}  // namespace fdui
