#pragma once
// The save dialog of the log export: Qt's file dialog in save mode, "ZIP archive (*.zip)", the
// proposed name filled in, "zip" added when the typed name has no suffix, and a replacement of an
// existing file confirmed by the dialog. It opens over the application's focused window, is not
// modal and does not block the main thread.
#include <QPointer>
#include <QString>

#include "FDUIService/Utils/LogExporter.h"

class QFileDialog;

namespace fdui {

inline constexpr const char* kZipNameFilter = "ZIP archive (*.zip)";

class FileSaveDialog final : public SaveLocationDialog {
 public:
  FileSaveDialog() = default;
  ~FileSaveDialog() override;
  void ask(const QString& proposedName, Done done) override;

 private:
  QPointer<QFileDialog> dialog_;
};

}  // namespace fdui
