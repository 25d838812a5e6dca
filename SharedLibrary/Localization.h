#pragma once
// Localised texts of the desktop applications. Each application keeps its own tables: one per
// language, each a list of key → text, with English ("en") as the fallback of every key. Plain C++,
// no Qt, so both applications and their tests use the same rule.
//
// The language is the user's preferred language of the Linux desktop: the first non-empty of
// LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG, turned into a BCP 47 tag
// ("zh_TW.UTF-8" → "zh-TW", "de_DE@euro" → "de-DE"); "C", "POSIX" (with or without a codeset) or
// nothing is no preferred language, and so is a value that is not a locale name at all.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::shared {

// The one text argument of a key that carries the product name: "%@_menu_uninstall".
inline constexpr std::string_view kTextArgumentPlaceholder = "%@";
inline constexpr std::string_view kFallbackLanguage = "en";

struct LocalizedText {
  std::string_view key;
  std::string_view text;
};

struct LocalizationTable {
  std::string_view language;  // BCP 47 tag: "en", "de", "zh-TW"
  std::span<const LocalizedText> texts;
};

// Reads one environment variable; empty or unset give std::nullopt.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ReadProcessEnvironment(std::string_view name);

// A POSIX locale name as a BCP 47 tag, or none for "C", "POSIX" and texts that are no locale name.
std::optional<std::string> LanguageTagFromLocale(std::string_view locale);

// The preferred-language rule above, over the given environment.
std::optional<std::string> PreferredLanguage(const EnvironmentReader& environment = ReadProcessEnvironment);

// format with every "%@" replaced by argument (the argument itself is not scanned again).
std::string ReplacePlaceholder(std::string_view format, std::string_view argument);

// Looks texts up in the table of one language. The table is chosen once: the one whose tag equals
// the language (letter case ignored), else the one of its primary language ("de" for "de-AT"),
// else English. A key missing there is taken from the English table; a key missing in both shows
// itself, so a forgotten text is visible rather than blank.
class Localization {
 public:
  // tables must outlive the object (they are constant tables of the program).
  Localization(std::span<const LocalizationTable> tables, const std::optional<std::string>& language);

  // The tag of the chosen table ("" when no table exists).
  std::string_view language() const;

  std::string text(std::string_view key) const;
  // The key's text with "%@" replaced by argument (a missing key shows itself, argument in place).
  std::string text(std::string_view key, std::string_view argument) const;

 private:
  const LocalizationTable* chosen_ = nullptr;
  const LocalizationTable* english_ = nullptr;
};

}  // namespace vesk::shared
