#pragma once
// FDUIService's localised texts through the shared Localization rule (preferred language, English
// fallback, a missing key shows itself, "%@" replaced by the argument), over the application's own
// tables (StringTables.cpp). Other parts add their keys to those tables.
#include <span>
#include <string_view>

#include <QObject>
#include <QString>

#include "SharedLibrary/Localization.h"

namespace fdui {

// The application's tables, one per language.
std::span<const vesk::shared::LocalizationTable> StringTables();

// The process's lookup, made on first use with the preferred language of the environment.
const vesk::shared::Localization& Strings();

// The text of `key` (with "%@" replaced by `argument` when one is given).
QString LocalizedString(const QString& key, const QString& argument = {});

// Whether the table of `language` exists and holds `key` itself (no fallback).
bool TableHasKey(std::string_view language, std::string_view key);

class StringsObject : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE QString text(const QString& key, const QString& argument = QString()) const;
};

}  // namespace fdui
