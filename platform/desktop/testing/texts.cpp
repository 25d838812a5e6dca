/*
 * Finds ids without text by letting lupdate merge the sources into a temporary copy of the .ts
 * file and then reading that copy as XML, so the given file is not written. A failure before the
 * parsing returns at once with `error` set and no ids; an XML error is reported beside the ids
 * gathered up to it.
 */
#include "platform/desktop/testing/texts.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>

namespace platform::desktop::testing {

MissingTexts IdsWithoutText(const QString& lupdate, const QString& tsFile, const QStringList& sources) {
  MissingTexts result;
  QTemporaryDir folder;
  const QString copy = folder.filePath(QStringLiteral("check.ts"));
  if (!folder.isValid() || !QFile::copy(tsFile, copy)) {
    result.error = QStringLiteral("cannot copy ") + tsFile;
    return result;
  }
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(lupdate, QStringList(sources) << QStringLiteral("-locations") << QStringLiteral("none")
                                              << QStringLiteral("-ts") << copy);
  // A program that cannot be started also makes waitForFinished return false, so it is reported
  // here too.
  if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    result.error = lupdate + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
    return result;
  }
  QFile file(copy);
  if (!file.open(QIODevice::ReadOnly)) {
    result.error = QStringLiteral("cannot read ") + copy;
    return result;
  }
  // A message lupdate found in the sources but the file gives no text: an empty translation that
  // is not one of the file's own ids the sources no longer use ("vanished", "obsolete").
  QXmlStreamReader xml(&file);
  QString id;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("message")) {
      // The id belongs to the enclosing message element, so it is kept until the translation
      // inside it comes up.
      id = xml.attributes().value(QLatin1String("id")).toString();
    } else if (xml.name() == QLatin1String("translation")) {
      const auto type = xml.attributes().value(QLatin1String("type"));
      const bool gone = type == QLatin1String("vanished") || type == QLatin1String("obsolete");
      // `gone` is worked out before this call, which moves the reader to the closing tag. Text in
      // nested elements is joined in instead of raising an error.
      if (xml.readElementText(QXmlStreamReader::IncludeChildElements).isEmpty() && !gone) result.ids << id;
    }
  }
  if (xml.hasError()) result.error = copy + QStringLiteral(": ") + xml.errorString();
  return result;
}

}  // namespace platform::desktop::testing
