#pragma once
// The desktop programs' command line, read before anything starts (no application object, no
// display, no bus): --help and --version answer on standard output, an unknown option is a usage
// error, and a start goes on with the options the program takes. Qt's own options (-platform,
// -display, -style and the like) are let through for the application object, which takes them.
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace platform::desktop {

struct ProgramOption {
  QString name;         // without dashes: "agent" is --agent
  QString description;  // one line of the help
};

struct ProgramCommandLine {
  QString program;      // the program's file name, for the usage line
  QString description;  // what the program is, first line of the help
  QString version;
  std::vector<ProgramOption> options;  // the options the program takes (flags)
};

struct CommandLineOutcome {
  enum class Action { start, help, version, usageError };
  Action action = Action::start;
  QString output;   // help or version (standard output), usage error (standard error)
  int exitCode = 0;  // for every action but start
};

// Reads `arguments` (the program's name first, as argv).
CommandLineOutcome ReadCommandLine(const ProgramCommandLine& program, const QStringList& arguments);

// ReadCommandLine on argv; for any action but start it prints the output where it belongs and
// returns the exit status, which main returns at once.
std::optional<int> AnswerCommandLine(const ProgramCommandLine& program, int argc, char** argv);

}  // namespace platform::desktop
