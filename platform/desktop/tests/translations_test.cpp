#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>

#include "platform/desktop/testing/texts.h"
#include "platform/desktop/translations.h"

namespace platform::desktop {
namespace {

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
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("LANGUAGE", "nl_NL:en", 1);
  EXPECT_EQ(PreferredLanguage(), "nl-NL");
  if (saved) {
    ::setenv("LANGUAGE", saved->c_str(), 1);
  } else {
    ::unsetenv("LANGUAGE");
  }
}

// The sample texts (tests/translations/sample_*.ts): English with four ids, German with two, Swiss
// German with one.
const QString kSample = QStringLiteral("sample");

// The id passed at run time, so that lupdate does not take the missing ones for texts to write.
QString Text(const std::string& id) { return qtTrId(id.c_str()); }

TEST(Translations, ChoosesTheLanguageThenFallsBackToEnglishThenToTheId) {
  const struct {
    std::optional<std::string> language;
    const char* chosen;
    const char* id;
    const char* text;
  } rows[] = {
      {"de-DE", "de", "greeting", "Hallo"},
      {"de", "de", "greeting", "Hallo"},
      {"DE-ch", "de-CH", "greeting", "Grüezi"},
      {"de_CH.UTF-8", "de-CH", "greeting", "Grüezi"},
      {"de-CH", "de-CH", "%@_title", "About %1"},  // not in de-CH: English, not the primary language
      {"de-AT", "de", "farewell", "Goodbye"},
      {"fr-FR", "en", "greeting", "Hello"},
      {"en-GB", "en", "greeting", "Hello"},
      {std::nullopt, "en", "greeting", "Hello"},
      {"de", "de", "missing_id", "missing_id"},
      {std::nullopt, "en", "", ""},
  };
  for (const auto& row : rows) {
    const Translations translations(kSample, row.language);
    EXPECT_EQ(translations.language().toStdString(), row.chosen) << row.language.value_or("none");
    EXPECT_EQ(Text(row.id).toStdString(), row.text) << row.language.value_or("none") << " " << row.id;
  }
  // Gone with the object: the ids show themselves again.
  EXPECT_EQ(Text("greeting"), "greeting");
}

TEST(Translations, ArgumentTakesThePlaceOfTheTextsMarkerOrTheIdsPlaceholder) {
  const Translations german(kSample, "de-DE");
  const struct {
    const char* id;
    const char* argument;
    const char* text;
  } rows[] = {
      {"%@_title", "Ferrodock Zidi", "Über Ferrodock Zidi"},
      {"%@_quit_title", "Ferrodock Zidi", "Quit Ferrodock Zidi?"},  // English beneath German
      {"%@_quit_title", "%1%@", "Quit %1%@?"},                      // the argument is not scanned again
      {"%@_menu_uninstall", "Ferrodock Zidi", "Ferrodock Zidi_menu_uninstall"},
      {"%@ and %@", "A", "A and A"},
      {"%@", "%@%@", "%@%@"},
      {"no placeholder 100%", "A", "no placeholder 100%"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TextWithArgument(std::string(row.id).c_str(), QString::fromUtf8(row.argument)).toStdString(), row.text)
        << row.id;
  }
}

TEST(Translations, WithoutFilesTheIdsShowThemselves) {
  const Translations none(QStringLiteral("no_such_application"), "de");
  EXPECT_EQ(none.language(), "");
  EXPECT_EQ(Text("greeting"), "greeting");
}

// The check the applications' tests run over their sources: lupdate finds the ids in C++ and QML,
// also those only passed on (QT_TRID_NOOP), and every one without an English text is named.
TEST(Translations, TheCheckNamesEveryIdOfTheSourcesWithoutAText) {
  const auto missing = testing::IdsWithoutText(QStringLiteral(QYX_LUPDATE), QStringLiteral(SAMPLE_TS_DIR "/sample_en.ts"),
                                               {QStringLiteral(SAMPLE_TS_DIR "/sources")});
  ASSERT_EQ(missing.error.toStdString(), "");
  QStringList ids = missing.ids;
  ids.sort();
  EXPECT_EQ(ids, QStringList({"caption_without_text", "cpp_id_without_text", "cpp_text_without_text",
                              "qml_text_without_text"}));
  const auto broken = testing::IdsWithoutText(QStringLiteral(QYX_LUPDATE), QStringLiteral(SAMPLE_TS_DIR "/none.ts"),
                                              {QStringLiteral(SAMPLE_TS_DIR "/sources")});
  EXPECT_NE(broken.error.toStdString(), "");
}

}  // namespace
}  // namespace platform::desktop
