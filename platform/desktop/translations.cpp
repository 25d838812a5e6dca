/*
 * Turns the user's locale settings into a language tag and stacks up to two Qt translators
 * accordingly. PreferredLanguage picks one environment value and hands it to
 * LanguageTagFromLocale, which checks and normalises it. The Translations constructor sends its
 * own language through the same function, so a finished tag and a raw locale name both work.
 * English goes in first and the chosen language second, because Qt asks the translator installed
 * last before the others.
 */
#include "platform/desktop/translations.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <QCoreApplication>
#include <QFileInfo>

namespace platform::desktop {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Empty parts are kept, so "de__AT" gives "de", "" and "AT" and the caller can reject it. The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<std::string> ReadProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> LanguageTagFromLocale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]: the codeset and the modifier are not part of the tag.
  locale = locale.substr(0, locale.find_first_of(".@"));
  // Tested after the cut, so "C.UTF-8" counts as "C". "POSIX" has to be named: its five letters
  // would pass as a language below.
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  // POSIX names join with '_'; a tag already in BCP 47 form ("pt-BR") is taken as it is.
  const char separator = locale.find('_') != std::string_view::npos ? '_' : '-';
  const auto subtags = Split(locale, separator);
  std::string tag;
  for (std::size_t i = 0; i < subtags.size(); ++i) {
    const auto subtag = subtags[i];
    if (subtag.empty() || subtag.size() > 8) return std::nullopt;
    const bool alpha = std::all_of(subtag.begin(), subtag.end(), IsAlpha);
    const bool alnum = std::all_of(subtag.begin(), subtag.end(), [](char c) { return IsAlpha(c) || IsDigit(c); });
    // The first subtag needs two to eight letters, later ones one to eight letters or digits. One
    // bad subtag rejects the whole name.
    if (i == 0 ? !(alpha && subtag.size() >= 2) : !alnum) return std::nullopt;
    if (i > 0) tag += '-';
    for (std::size_t j = 0; j < subtag.size(); ++j) {
      // BCP 47 case conventions: language lower, region upper, script title case.
      const bool region = i > 0 && subtag.size() == 2 && alpha;
      const bool script = i > 0 && subtag.size() == 4 && alpha;
      // "sr_latn_rs" becomes "sr-Latn-RS", while the digits of "es_419" pass through unchanged.
      tag += (region || (script && j == 0)) ? Upper(subtag[j]) : Lower(subtag[j]);
    }
  }
  return tag;
}

std::optional<std::string> PreferredLanguage(const EnvironmentReader& environment) {
  for (std::string_view name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = environment(name);
    if (!value || value->empty()) continue;
    std::string_view chosen = *value;
    if (name == "LANGUAGE") {
      // A list of languages in order of preference: only its first entry counts.
      chosen = chosen.substr(0, chosen.find(':'));
      // An empty first entry, as in ":de", moves on to LC_ALL, not to "de".
      if (chosen.empty()) continue;
    }
    // The first non-empty variable decides even if it yields no tag: with LC_ALL=C, LANG is not
    // consulted.
    return LanguageTagFromLocale(chosen);
  }
  return std::nullopt;
}

QString TextWithArgument(const char* id, const QString& argument) {
  QString text = qtTrId(id);
  // qtTrId returns the id itself when no translator has it. Such an id holds "%@", which arg()
  // would not fill.
  if (text == QString::fromUtf8(id)) return text.replace(QStringLiteral("%@"), argument);
  return text.arg(argument);
}

Translations::Translations(const QString& application, const std::optional<std::string>& language,
                           const QString& directory) {
  const auto file = [&](const QString& tag) {
    return directory + QLatin1Char('/') + application + QLatin1Char('_') + QString(tag).replace(QLatin1Char('-'), QLatin1Char('_')) +
           QStringLiteral(".qm");
  };
  const QString english = QStringLiteral("en");
  if (english_.load(file(english))) {
    QCoreApplication::installTranslator(&english_);
    language_ = english;
  }
  const auto tag = language ? LanguageTagFromLocale(*language) : std::nullopt;
  if (!tag) return;
  const QString exact = QString::fromStdString(*tag);
  const QString primary = exact.section(QLatin1Char('-'), 0, 0);
  for (const QString& candidate : {exact, primary}) {
    // English is installed already; a regional English ("en-GB") has its own file or is English.
    if (candidate == english) return;
    // load() alone also tries shortened file names, so "de-AT" could load the "de" file and be
    // recorded under the wrong tag; isFile rules that out.
    if (!QFileInfo(file(candidate)).isFile() || !chosen_.load(file(candidate))) continue;
    QCoreApplication::installTranslator(&chosen_);
    language_ = candidate;
    return;
  }
}

Translations::~Translations() {
  // Removing a translator that was never installed does nothing, so no flag has to record which
  // loads succeeded.
  QCoreApplication::removeTranslator(&chosen_);
  QCoreApplication::removeTranslator(&english_);
}

}  // namespace platform::desktop
