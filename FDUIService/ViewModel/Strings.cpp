/*
 * Finds texts in the application's tables through one lookup object shared by the whole process,
 * and converts between Qt and standard strings on the way in and out.
 */
#include "FDUIService/ViewModel/Strings.h"

namespace fdui {

const vesk::shared::Localization& Strings() {
  // Built once, even if threads race here, so a later change of the preferred language has no
  // effect on it.
  static const vesk::shared::Localization localization(StringTables(), vesk::shared::PreferredLanguage());
  return localization;
}

QString LocalizedString(const QString& key, const QString& argument) {
  const std::string keyText = key.toStdString();
  const std::string text =
      argument.isNull() ? Strings().text(keyText) : Strings().text(keyText, argument.toStdString());
  return QString::fromStdString(text);
}

bool TableHasKey(std::string_view language, std::string_view key) {
  for (const auto& table : StringTables()) {
    if (table.language != language) continue;
    for (const auto& entry : table.texts) {
      if (entry.key == key) return true;
    }
  }
  return false;
}

QString StringsObject::text(const QString& key, const QString& argument) const {
  // LocalizedString tells "no argument" by a null string, so an empty one is made null here.
  return LocalizedString(key, argument.isEmpty() ? QString() : argument);
}

}  // namespace fdui
