#include "FDUIService/Utils/FileSaveDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QWindow>
#include <QStandardPaths>

#include <memory>
#include <utility>

namespace fdui {

FileSaveDialog::~FileSaveDialog() { delete dialog_.data(); }

void FileSaveDialog::ask(const QString& proposedName, Done done) {
  delete dialog_.data();
  auto* dialog = new QFileDialog(nullptr, QString(), QString(), QString::fromLatin1(kZipNameFilter));
  dialog_ = dialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setDefaultSuffix(QStringLiteral("zip"));
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
  dialog->setDirectory(folder);
  dialog->selectFile(proposedName);
  // Over the window that asked (the application's window). Not modal: nothing in the window needs
  // blocking, the export button being inert while the export runs.
  if (QWindow* owner = QGuiApplication::focusWindow()) {
    dialog->winId();
    if (QWindow* handle = dialog->windowHandle()) handle->setTransientParent(owner);
  }

  // The answer goes out once: on accept with the chosen file, otherwise (reject, close) with none.
  auto pending = std::make_shared<Done>(std::move(done));
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, pending](int result) {
    if (!*pending) return;
    Done answer = std::exchange(*pending, nullptr);
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty()) {
      answer(files.first());
    } else {
      answer(std::nullopt);
    }
  });
  QObject::connect(dialog, &QObject::destroyed, [pending] {
    if (*pending) std::exchange(*pending, nullptr)(std::nullopt);
  });
  dialog->open();
}

}  // namespace fdui
