/*
 * Turns the process's locale settings into a language tag and looks up texts in the table for that
 * language. The environment is read through a function passed in, the locale name is normalised to
 * a tag such as "pt-BR", and the constructor picks a table for a tag once. Lookups then fall back
 * from the chosen table to the English one and at last to the key itself, so a missing text still
 * shows something.
 */
#include "SharedLibrary/Localization.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vesk::shared {
namespace {

// These helpers handle ASCII alone, so unlike the C library's versions they do not change with the
// process's locale.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Keeps empty parts: "a--b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into `text`, so its characters must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

const LocalizationTable* FindTable(std::span<const LocalizationTable> tables, std::string_view tag) {
  for (const auto& table : tables) {
    if (EqualIgnoringCase(table.language, tag)) return &table;
  }
  return nullptr;
}

std::optional<std::string_view> FindText(const LocalizationTable* table, std::string_view key) {
  if (table == nullptr) return std::nullopt;
  for (const auto& entry : table->texts) {
    if (entry.key == key) return entry.text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A variable set to the empty string counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// For example "zh_hans_cn.UTF-8" loses its codeset, splits at '_' and becomes "zh-Hans-CN". One
// malformed subtag rejects the whole name.
std::optional<std::string> LanguageTagFromLocale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]: the codeset and the modifier are not part of the tag.
  locale = locale.substr(0, locale.find_first_of(".@"));
  // Tested after the cut, so "C.UTF-8" also names no language.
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
    // The first subtag must be two to eight letters; later ones may hold digits, as in "es-419".
    if (i == 0 ? !(alpha && subtag.size() >= 2) : !alnum) return std::nullopt;
    if (i > 0) tag += '-';
    for (std::size_t j = 0; j < subtag.size(); ++j) {
      // BCP 47 case conventions: language lower, region upper, script title case.
      const bool region = i > 0 && subtag.size() == 2 && alpha;
      const bool script = i > 0 && subtag.size() == 4 && alpha;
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
      if (chosen.empty()) continue;
    }
    // The first variable with a usable value decides, even when it names no language: LC_ALL=C
    // gives nothing although LANG may be de_DE. A LANGUAGE list that starts with ':' is passed
    // over.
    return LanguageTagFromLocale(chosen);
  }
  return std::nullopt;
}

std::string ReplacePlaceholder(std::string_view format, std::string_view argument) {
  std::string result;
  result.reserve(format.size() + argument.size());
  for (;;) {
    const auto at = format.find(kTextArgumentPlaceholder);
    result.append(format.substr(0, at));
    if (at == std::string_view::npos) return result;
    // The argument goes straight to the result and is not searched again, so a placeholder inside
    // it stays as text.
    result.append(argument);
    format.remove_prefix(at + kTextArgumentPlaceholder.size());
  }
}

// Keeps pointers into `tables`, so the tables must outlive this object. Both pointers are null
// when neither the language nor the fallback has a table.
Localization::Localization(std::span<const LocalizationTable> tables, const std::optional<std::string>& language)
    : english_(FindTable(tables, kFallbackLanguage)) {
  if (language) {
    chosen_ = FindTable(tables, *language);
    // An exact match is preferred; without one, "pt-BR" tries a table named "pt", though not one
    // named "pt-PT".
    if (chosen_ == nullptr) chosen_ = FindTable(tables, std::string_view(*language).substr(0, language->find('-')));
  }
  if (chosen_ == nullptr) chosen_ = english_;
}

std::string_view Localization::language() const { return chosen_ != nullptr ? chosen_->language : std::string_view(); }

std::string Localization::text(std::string_view key) const {
  if (auto found = FindText(chosen_, key)) return std::string(*found);
  if (auto found = FindText(english_, key)) return std::string(*found);
  return std::string(key);
}

std::string Localization::text(std::string_view key, std::string_view argument) const {
  return ReplacePlaceholder(text(key), argument);
}

}  // namespace vesk::shared
