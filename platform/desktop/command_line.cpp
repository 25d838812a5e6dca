/*
 * Registers the built-in options, the program's own flags and Qt's options with one
 * QCommandLineParser, so that the word "unknown" covers only what none of the three takes.
 * ReadCommandLine turns the parse result into an action, a text and an exit code without printing
 * anything. AnswerCommandLine feeds it argv and does the printing. HelpText is built from the
 * program's data alone, which keeps Qt's options out of it.
 */
#include "platform/desktop/command_line.h"

#include <QCommandLineParser>

#include <algorithm>
#include <cstdio>

namespace platform::desktop {
namespace {

// Qt's own options, which QGuiApplication and QApplication take out of argv themselves.
constexpr const char* kQtOptionsWithValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                               "qwindowgeometry", "qwindowicon", "qwindowtitle", "session",
                                               "display", "name", "title", "geometry", "style", "stylesheet",
                                               "qmljsdebugger"};
// Unlike the options above, these take no value, so the argument after one of them is parsed on
// its own.
constexpr const char* kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

QString HelpText(const ProgramCommandLine& program) {
  struct Row {
    QString names;
    QString description;
  };
  std::vector<Row> rows{{QStringLiteral("-h, --help"), QStringLiteral("Shows this help and exits.")},
                        {QStringLiteral("-v, --version"), QStringLiteral("Shows the version and exits.")}};
  for (const auto& option : program.options) rows.push_back({QStringLiteral("--") + option.name, option.description});
  // The widest name sets the column: with only the built-in rows that is "-v, --version", 13
  // characters, so names are padded to 15 and "--agent" gets 8 spaces.
  qsizetype width = 0;
  for (const auto& row : rows) width = std::max(width, row.names.size());
  QString text = QStringLiteral("Usage: %1 [options]\n%2\n\nOptions:\n").arg(program.program, program.description);
  for (const auto& row : rows) text += QStringLiteral("  ") + row.names.leftJustified(width + 2) + row.description + '\n';
  return text;
}

}  // namespace

CommandLineOutcome ReadCommandLine(const ProgramCommandLine& program, const QStringList& arguments) {
  QCommandLineParser parser;
  // Qt's options are single-dash words (-platform xcb).
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
  parser.addOption(QCommandLineOption(QStringList{QStringLiteral("v"), QStringLiteral("version")}));
  // addOption refuses a name that is already registered, so the built-in names win over the
  // program's, and the program's over Qt's.
  for (const auto& option : program.options) parser.addOption(QCommandLineOption(option.name));
  for (const char* name : kQtOptionsWithValue) {
    // The value name makes the parser consume the next argument: in "-platform xcb", xcb belongs
    // to the option and is not left over as a positional argument.
    QCommandLineOption qt(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    qt.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qt);
  }
  for (const char* name : kQtFlags) {
    QCommandLineOption qt(QString::fromLatin1(name));
    qt.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(qt);
  }

  CommandLineOutcome outcome;
  // parse() reports an error instead of printing and exiting as process() would. A usage error
  // comes first, so "--help --bogus" exits with 2, and help wins over version. Positional
  // arguments are not looked at and do not stop a start.
  if (!parser.parse(arguments)) {
    outcome.action = CommandLineOutcome::Action::usageError;
    outcome.output = program.program + QStringLiteral(": ") + parser.errorText() + '\n' + HelpText(program);
    outcome.exitCode = 2;
  } else if (parser.isSet(QStringLiteral("help"))) {
    outcome.action = CommandLineOutcome::Action::help;
    outcome.output = HelpText(program);
  } else if (parser.isSet(QStringLiteral("version"))) {
    outcome.action = CommandLineOutcome::Action::version;
    outcome.output = program.program + ' ' + program.version + '\n';
  }
  return outcome;
}

std::optional<int> AnswerCommandLine(const ProgramCommandLine& program, int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const CommandLineOutcome outcome = ReadCommandLine(program, arguments);
  // An empty result tells main to go on; help and version return the default exit code 0.
  if (outcome.action == CommandLineOutcome::Action::start) return std::nullopt;
  std::FILE* stream = outcome.action == CommandLineOutcome::Action::usageError ? stderr : stdout;
  std::fputs(outcome.output.toLocal8Bit().constData(), stream);
  std::fflush(stream);
  return outcome.exitCode;
}

}  // namespace platform::desktop
