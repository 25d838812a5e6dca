#pragma once
// The applications' texts through Qt's translation system. Every visible text is an id (qtTrId in
// C++, qsTrId in QML, QT_TRID_NOOP in either where an id is only passed on, so that lupdate finds
// it); the texts live in the application's .ts files, one per language (<application>_en.ts, <application>_de.ts, ...),
// which the build compiles into the program's resources under :/i18n. English is the fallback of
// every id; an id without any text shows itself, so a forgotten text is visible rather than blank.
//
// The language is the user's preferred language of the Linux desktop: the first non-empty of
// LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG, turned into a BCP 47 tag
// ("zh_TW.UTF-8" → "zh-TW", "de_DE@euro" → "de-DE"); "C", "POSIX" (with or without a codeset) or
// nothing is no preferred language, and so is a value that is not a locale name at all.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <QTranslator>

namespace platform::desktop {

// Reads one environment variable; empty or unset give std::nullopt.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ReadProcessEnvironment(std::string_view name);

// A POSIX locale name as a BCP 47 tag, or none for "C", "POSIX" and texts that are no locale name.
std::optional<std::string> LanguageTagFromLocale(std::string_view locale);

// The preferred-language rule above, over the given environment.
std::optional<std::string> PreferredLanguage(const EnvironmentReader& environment = ReadProcessEnvironment);

// The text of `id` with `argument` in place of its "%1". An id without a text shows itself, with
// the argument in place of the "%@" that stands for it in the id ("%@_menu_uninstall").
QString TextWithArgument(const char* id, const QString& argument);

// Installs an application's texts into the running QCoreApplication for as long as it lives:
// English, and over it the file of the language (letter case as LanguageTagFromLocale writes it),
// else of its primary language ("de" for "de-AT"). A text missing in the chosen language comes
// from English. Make it after the application object, in the scope that runs the event loop.
class Translations {
 public:
  Translations(const QString& application, const std::optional<std::string>& language,
               const QString& directory = QStringLiteral(":/i18n"));
  ~Translations();
  Translations(const Translations&) = delete;
  Translations& operator=(const Translations&) = delete;

  // The tag of the language installed on top ("de", "de-CH"), "en" when English alone serves, ""
  // when not even the English file was found.
  QString language() const { return language_; }

 private:
  QTranslator english_;
  QTranslator chosen_;
  QString language_;
};

}  // namespace platform::desktop
