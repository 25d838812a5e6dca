#pragma once
// The applications' texts in tests: their English installed for the whole test program, and the
// check that every id the sources use has a text.
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

#include "platform/desktop/translations.h"

namespace platform::desktop::testing {

// Installs the application's English texts (linked into the test program) once the test
// program's QCoreApplication exists. Register it from a test file of the program:
//   const auto* const kTexts = ::testing::AddGlobalTestEnvironment(new EnglishTexts("zidi"));
class EnglishTexts : public ::testing::Environment {
 public:
  explicit EnglishTexts(QString application) : application_(std::move(application)) {}
  void SetUp() override { translations_ = std::make_unique<Translations>(application_, std::nullopt); }
  void TearDown() override { translations_.reset(); }

 private:
  QString application_;
  std::unique_ptr<Translations> translations_;
};

struct MissingTexts {
  QStringList ids;  // ids the sources use that the file gives no text
  QString error;    // why the check could not run ("" when it ran)
};

// Runs Qt's lupdate over `sources` (files or folders, searched through) against a copy of `tsFile`
// and names every id lupdate found in the sources (qtTrId, qsTrId, QT_TRID_NOOP) that has no
// text in the file.
MissingTexts IdsWithoutText(const QString& lupdate, const QString& tsFile, const QStringList& sources);

}  // namespace platform::desktop::testing
