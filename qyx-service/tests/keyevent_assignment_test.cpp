// Button assignment's decoders of request texts, its shortcut menu and where it finds the gear
// application. The reports and bindings themselves are proven through the real service
// (tests/e2e/assign_e2e_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "qyx-service/internal/pkg/keyevent/assignment.h"
#include "qyx-service/mouse/keyevent.h"
#include "tests/support/temp_home.h"

namespace {

using namespace qyx::keyevent;

// Runs ParseTargetKey over accepted and refused texts. Error texts are compared whole, because
// they end up in the log; they have the form of Go's strconv.ParseUint. Digits beyond 65535 are
// "out of range", while an empty text, a sign, a space or an exponent is "invalid syntax".
TEST(AssignmentTest, TargetKeysAreDecimalNumbersUpTo65535) {
  const struct {
    const char* text;
    // A negative marker cannot clash with a result, since accepted values run from 0 to 65535.
    int want;  // -1: refused
    const char* error;
  } cases[] = {
      {"0", 0, ""},
      {"783", 783, ""},
      {"065535", 65535, ""},
      {"65536", -1, "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"99999999999999999999999", -1, "strconv.ParseUint: parsing \"99999999999999999999999\": value out of range"},
      {"", -1, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"abc", -1, "strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {"+1", -1, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"-1", -1, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {" 1", -1, "strconv.ParseUint: parsing \" 1\": invalid syntax"},
      {"1e3", -1, "strconv.ParseUint: parsing \"1e3\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseTargetKey(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A text to paste comes as a query component: "+" is a space; a broken escape binds nothing.
TEST(AssignmentTest, PastedTextsAreDecodedAsQueryComponents) {
  // The second text is three escapes that decode to the three UTF-8 bytes of one character.
  // "a%zzb" has no hex digits after the percent sign, and "a%4" ends inside its escape.
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"hi+there%21%2B", "hi there!+"},
      {"%E2%9C%93", "\xE2\x9C\x93"},
      {"a%zzb", std::nullopt},
      {"a%4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    qyx::records::KeyEventButton keyboard;
    keyboard.ButtonFunction = 8;
    keyboard.TargetKey_1 = c.text;
    qyx::records::KeyEventButton mouse = keyboard;
    // Pasting is function 8 on a keyboard but 7 on a mouse, so the copy changes just the number
    // and both planners must give the same binding.
    mouse.ButtonFunction = 7;
    for (const auto& plan : {PlanKeyboardButton(keyboard), PlanMouseButton(mouse, "")}) {
      if (!c.want) {
        // Compared with a whole default plan, not just its bind, so a refused text may leave
        // nothing else behind.
        EXPECT_EQ(plan, AssignmentPlan{});
        continue;
      }
      ASSERT_TRUE(plan.bind.has_value());
      EXPECT_EQ(plan.bind->Type, kPasteTextEvent);
      EXPECT_EQ(plan.bind->Text, *c.want);
    }
  }
}

TEST(AssignmentTest, ShortcutMenu) {
  auto shortcut = [](uint16_t code) {
    ActionFields f;
    f.Type = kSystemShortcutEvent;
    f.OSKeyCode = code;
    return f;
  };
  ActionFields desktop;
  // Choice 1 is the odd one out: it has an event type of its own and no system key code.
  desktop.Type = kShowDesktopEvent;
  EXPECT_EQ(shortcutEvent("0"), shortcut(12));
  EXPECT_EQ(shortcutEvent("1"), desktop);
  EXPECT_EQ(shortcutEvent("2"), shortcut(7));
  EXPECT_EQ(shortcutEvent("3"), shortcut(8));
  EXPECT_EQ(shortcutEvent("4"), shortcut(9));
  EXPECT_EQ(shortcutEvent("5"), shortcut(6));
  EXPECT_EQ(shortcutEvent("6"), shortcut(48));
  // The choice is matched as a whole text, so "00" and " 1" do not count as 0 and 1.
  for (const char* other : {"7", "12", "", "00", " 1"}) EXPECT_EQ(shortcutEvent(other), std::nullopt) << other;
}

TEST(AssignmentTest, GearApplicationIsTheFirstInstalledDesktopEntry) {
  qyx::testing::TempHome home;
  const std::string system_a = home.path() + "/share-a";
  const std::string system_b = home.path() + "/share-b";
  // The leading relative folder must not keep the search from reaching the two absolute ones.
  qyx::testing::ScopedEnv dirs("XDG_DATA_DIRS", "relative/share:" + system_a + ":" + system_b);
  const std::string entry = "/applications/com.vesk.fdgearmac.desktop";

  // Entries are added from the lowest rank to the highest, and the earlier ones stay. Each new
  // file must therefore win over those already found: share-b, then share-a, then the user's data
  // home.
  qyx::testing::WriteFile(system_b + entry, "[Desktop Entry]\n");
  EXPECT_EQ(qyx::mouse::GearApplicationPath(), system_b + entry);
  qyx::testing::WriteFile(system_a + entry, "[Desktop Entry]\n");
  EXPECT_EQ(qyx::mouse::GearApplicationPath(), system_a + entry);
  qyx::testing::WriteFile(home.DataHome() + entry, "[Desktop Entry]\n");
  EXPECT_EQ(qyx::mouse::GearApplicationPath(), home.DataHome() + entry);
}

TEST(AssignmentTest, GearApplicationWithoutDesktopEntryIsTheTrayExecutableBesideThisProgram) {
  qyx::testing::TempHome home;
  // Without this, an entry installed on the machine could be found first.
  qyx::testing::ScopedEnv dirs("XDG_DATA_DIRS", home.path() + "/none");
  const std::string got = qyx::mouse::GearApplicationPath();
  // The link resolves to the running test binary, so the expected folder does not depend on the
  // working directory.
  EXPECT_EQ(got, (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ferrodock-zidi").string());
}

}  // namespace
