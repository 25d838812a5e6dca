/*
 * Checks how a POSIX locale name becomes a language tag, how the environment picks the preferred
 * language, and how that tag selects a table of UI texts. Most tests walk a table of rows and
 * print the failing input, so a new case is one more row. The environment is usually faked through
 * a reader callback; one test changes the real process environment and puts it back. The lookup
 * tests share the small constant tables defined in the middle of the file.
 */
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "SharedLibrary/Localization.h"

namespace vesk::shared {
namespace {

// Encoding and modifier are cut off and letter case is normalised by part: "zh_hant_tw" gives
// "zh-Hant-TW", with a title-case script and an upper-case region. Malformed names are refused
// whole rather than repaired, so "de_" yields no tag instead of "de".
TEST(LanguageTag, FromLocaleNames) {
  const struct {
    const char* locale;
    std::optional<std::string> tag;
  } rows[] = {
      {"zh_TW.UTF-8", "zh-TW"},
      {"de_DE@euro", "de-DE"},
      {"de_DE.ISO-8859-15@euro", "de-DE"},
      {"en_US", "en-US"},
      {"fr", "fr"},
      {"pt-BR", "pt-BR"},
      {"EN_gb", "en-GB"},
      {"sr_RS@latin", "sr-RS"},
      {"zh_hant_tw", "zh-Hant-TW"},
      {"es_419", "es-419"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {".UTF-8", std::nullopt},
      {"d", std::nullopt},
      {"de_", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {"de DE", std::nullopt},
      {"verylonglanguage", std::nullopt},
      {"12_DE", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LanguageTagFromLocale(row.locale), row.tag) << row.locale;
  }
}

TEST(PreferredLanguage, FirstNonEmptyOfLanguageLcAllLcMessagesLang) {
  using Env = std::map<std::string, std::string, std::less<>>;
  // Rows add variables of higher rank step by step, so each expected value shows which one
  // overrides the others.
  const struct {
    Env env;
    std::optional<std::string> language;
  } rows[] = {
      {{}, std::nullopt},
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, "fr-FR"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "it_IT"}}, "it-IT"},
      {{{"LANG", "de_DE"}, {"LC_ALL", "it_IT"}, {"LANGUAGE", "zh_TW:en"}}, "zh-TW"},
      // Only the first entry of LANGUAGE counts; an empty one leaves LANGUAGE out.
      {{{"LANGUAGE", "pt_BR:de:en"}}, "pt-BR"},
      {{{"LANGUAGE", ":de"}, {"LANG", "fr_FR"}}, "fr-FR"},
      {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "es_ES"}}, "es-ES"},
      // The first non-empty decides, also when it names no language.
      {{{"LC_ALL", "C"}, {"LANG", "de_DE"}}, std::nullopt},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
  };
  for (const auto& row : rows) {
    // A variable set to "" comes back as an empty string, not as nullopt, so skipping empty values
    // is left to PreferredLanguage. The transparent std::less<> lets find take the string_view
    // directly.
    const auto reader = [&](std::string_view name) -> std::optional<std::string> {
      auto it = row.env.find(name);
      if (it == row.env.end()) return std::nullopt;
      return it->second;
    };
    std::string shown;
    for (const auto& [name, value] : row.env) shown += name + "=" + value + " ";
    EXPECT_EQ(PreferredLanguage(reader), row.language) << shown;
  }
}

TEST(PreferredLanguage, ReadsTheProcessEnvironment) {
  const char* before = std::getenv("LANGUAGE");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("LANGUAGE", "nl_NL:en", 1);
  // LANGUAGE outranks the other variables, so the result does not depend on the machine's locale.
  // EXPECT rather than ASSERT keeps the test running on to the restore below.
  EXPECT_EQ(PreferredLanguage(), "nl-NL");
  if (saved) {
    ::setenv("LANGUAGE", saved->c_str(), 1);
  } else {
    ::unsetenv("LANGUAGE");
  }
}

// The "%@" row with argument "%@%@" would grow without end if inserted text were scanned again. A
// lone "%" is ordinary text.
TEST(ReplacePlaceholder, EveryPlaceholderOnceAndTheArgumentNotRescanned) {
  const struct {
    const char* format;
    const char* argument;
    const char* result;
  } rows[] = {
      {"%@_menu_uninstall", "Ferrodock Zidi", "Ferrodock Zidi_menu_uninstall"},
      {"Quit %@?", "Ferrodock Zidi", "Quit Ferrodock Zidi?"},
      {"%@ and %@", "A", "A and A"},
      {"no placeholder 100%", "A", "no placeholder 100%"},
      {"%@", "%@%@", "%@%@"},
      {"%", "A", "%"},
      {"", "A", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ReplacePlaceholder(row.format, row.argument), row.result) << row.format;
  }
}

constexpr LocalizedText kEnglish[] = {
    {"greeting", "Hello"},
    {"farewell", "Goodbye"},
    {"%@_title", "About %@"},
};
constexpr LocalizedText kGerman[] = {
    {"greeting", "Hallo"},
    {"%@_title", "Über %@"},
};
// Deliberately sparse, so that lookups for de-CH have to leave their own table.
constexpr LocalizedText kGermanSwiss[] = {
    {"greeting", "Grüezi"},
};
// "de" stands before "de-CH", so "DE-ch" reaches the Swiss table only if an exact match, ignoring
// case, beats the primary language. English is not first, so falling back to it cannot rest on
// position.
constexpr LocalizationTable kTables[] = {
    {"de", kGerman},
    {"en", kEnglish},
    {"de-CH", kGermanSwiss},
};

TEST(Localization, ChoosesTableThenFallsBackToEnglishThenToTheKey) {
  const struct {
    std::optional<std::string> language;
    // Tag of the selected table, which stays "de" even when a single text such as "farewell" comes
    // from English.
    const char* chosen;
    const char* key;
    const char* text;
  } rows[] = {
      {"de-DE", "de", "greeting", "Hallo"},
      {"de", "de", "greeting", "Hallo"},
      {"DE-ch", "de-CH", "greeting", "Grüezi"},
      {"de-CH", "de-CH", "%@_title", "About %@"},  // not in de-CH: English, not the primary language
      {"de-AT", "de", "farewell", "Goodbye"},
      {"fr-FR", "en", "greeting", "Hello"},
      {std::nullopt, "en", "greeting", "Hello"},
      {"de", "de", "missing_key", "missing_key"},
      {std::nullopt, "en", "", ""},
  };
  for (const auto& row : rows) {
    const Localization localization(kTables, row.language);
    EXPECT_EQ(localization.language(), row.chosen) << row.language.value_or("none");
    EXPECT_EQ(localization.text(row.key), row.text) << row.language.value_or("none") << " " << row.key;
  }
}

// The key is looked up with its placeholder intact and the argument goes in afterwards; replacing
// first would search for "Ferrodock Zidi_title", which no table has.
TEST(Localization, ArgumentReplacesThePlaceholderAlsoInAMissingKey) {
  const Localization german(kTables, "de-DE");
  EXPECT_EQ(german.text("%@_title", "Ferrodock Zidi"), "Über Ferrodock Zidi");
  EXPECT_EQ(german.text("%@_menu_uninstall", "Ferrodock Zidi"), "Ferrodock Zidi_menu_uninstall");
}

// With no English table to fall back to, the language is empty even though "de" was requested.
TEST(Localization, NoTablesShowsTheKeys) {
  const Localization none({}, "de");
  EXPECT_EQ(none.language(), "");
  EXPECT_EQ(none.text("greeting"), "greeting");
}

}  // namespace
}  // namespace vesk::shared
