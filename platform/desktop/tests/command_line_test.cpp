// The programs' command line before anything starts: what answers, what starts, what is refused.
#include <gtest/gtest.h>

#include "platform/desktop/command_line.h"

namespace platform::desktop {
namespace {

using Action = CommandLineOutcome::Action;

// Declares just two flags, neither taking a value. Help, version and Qt's own options are not
// listed, so the cases below show that ReadCommandLine knows them by itself.
const ProgramCommandLine kProgram{QStringLiteral("ferrodock-zidi"), QStringLiteral("The tray application."),
                                  QStringLiteral("1.2.3"),
                                  {{QStringLiteral("agent"), QStringLiteral("Started at login.")},
                                   {QStringLiteral("restart"), QStringLiteral("Started by a relaunch.")}}};

// Each row holds the arguments after the program's path. The combined rows fix the precedence:
// `--agent --help` answers with help, but `--help --nonsense` is refused with 2. A value given to
// a flag (`--agent=yes`) and a missing one (`-platform`) are refused too.
TEST(CommandLineTest, AnswersStartsOrRefuses) {
  struct Case {
    QStringList arguments;
    Action action;
    int exitCode;
  };
  const Case cases[] = {
      {{}, Action::start, 0},
      {{"--agent"}, Action::start, 0},
      {{"--restart", "--agent"}, Action::start, 0},
      // Qt's own options reach the application object.
      {{"-platform", "offscreen", "--agent"}, Action::start, 0},
      {{"-style=Fusion", "-reverse"}, Action::start, 0},
      {{"--help"}, Action::help, 0},
      {{"-h"}, Action::help, 0},
      {{"--agent", "--help"}, Action::help, 0},
      {{"--version"}, Action::version, 0},
      {{"-v"}, Action::version, 0},
      {{"--nonsense"}, Action::usageError, 2},
      {{"--help", "--nonsense"}, Action::usageError, 2},
      {{"--agent=yes"}, Action::usageError, 2},
      {{"-platform"}, Action::usageError, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    // The first element is the program itself, as in argv, so the empty row still passes a list of
    // one.
    const auto outcome = ReadCommandLine(kProgram, QStringList{"/opt/fz/ferrodock-zidi"} + c.arguments);
    EXPECT_EQ(outcome.action, c.action);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
  }
}

TEST(CommandLineTest, TextsNameTheProgramAndItsOptions) {
  const auto help = ReadCommandLine(kProgram, {"ferrodock-zidi", "--help"}).output;
  EXPECT_TRUE(help.startsWith("Usage: ferrodock-zidi [options]\nThe tray application.\n\nOptions:\n")) << help.toStdString();
  // The padding is part of the check: each description starts after 17 characters, as in 2 + 10 +
  // 5 for `-h, --help` and 2 + 7 + 8 for `--agent`.
  for (const char* line : {"  -h, --help     Shows this help and exits.\n", "  --agent        Started at login.\n",
                           "  --restart      Started by a relaunch.\n"}) {
    EXPECT_TRUE(help.contains(QString::fromLatin1(line))) << line;
  }
  EXPECT_FALSE(help.contains("platform"));  // Qt's options are Qt's to document
  EXPECT_EQ(ReadCommandLine(kProgram, {"ferrodock-zidi", "--version"}).output, "ferrodock-zidi 1.2.3\n");
  // The reason comes first, quoting the option without its dashes, and the usage follows on the
  // next line.
  const auto refused = ReadCommandLine(kProgram, {"ferrodock-zidi", "--nonsense"}).output;
  EXPECT_TRUE(refused.startsWith("ferrodock-zidi: Unknown option 'nonsense'.\nUsage: ferrodock-zidi")) << refused.toStdString();
}

}  // namespace
}  // namespace platform::desktop
