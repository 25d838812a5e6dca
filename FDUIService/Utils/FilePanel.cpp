/*
 * Carries a page's file request from its JSON body to the JSON reply. FilePanelController parses
 * the body, has it turned into a chooser set-up and opens the chooser unless one is already open;
 * the chooser's callback then checks the picked path and hands makeReply's text to the page. The
 * busy flag is shared between the controller and that callback. A cancelled pick, or one of the
 * wrong type, ends without a reply.
 */
#include "FDUIService/Utils/FilePanel.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <QDir>
#include <QFileDialog>
#include <QImageReader>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QWindow>
#include <nlohmann/json.hpp>

#include "qyx/percent_encoding.h"

namespace fdui {

namespace {

constexpr const char* kApplicationsFolder = "/usr/share/applications";

// stat follows links, so a link to a regular file counts; a path that cannot be read gives false.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> mimeTypeForExtension(const std::string& extension) {
  static const QMimeDatabase database;
  // MatchExtension looks at the name alone, so "file.png" need not exist: "png" gives image/png.
  const QMimeType type = database.mimeTypeForFile(QStringLiteral("file.") + QString::fromStdString(extension),
                                                  QMimeDatabase::MatchExtension);
  // For an unknown extension the database answers with its default type rather than an invalid
  // one, so both are checked.
  if (!type.isValid() || type.isDefault()) return std::nullopt;
  return type.name().toStdString();
}

std::string formatDimension(double value) {
  // to_chars never consults the locale; printf's "%.3f" would write "1080,000" under de_DE.
  char buffer[64];
  // to_chars writes no terminating NUL; `end` marks where the text stops. A value with more digits
  // than the buffer holds, such as 1e300, comes out as "0.000".
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  if (ec != std::errc()) return "0.000";
  return std::string(buffer, end);
}

std::int64_t fileSize(const std::string& path, vesk::shared::VESKLog& log) {
  struct stat st {};
  // The caller gets 0 both for an empty file and for a failed stat; only the log line tells them
  // apart.
  if (::stat(path.c_str(), &st) != 0) {
    log.error(std::string("Error getting file size: ") + std::strerror(errno));
    return 0;
  }
  return static_cast<std::int64_t>(st.st_size);
}

std::string makeReply(const std::string& path, const std::string& mode, vesk::shared::VESKLog& log) {
  const std::string encoded = qyx::PercentEncode(path, qyx::kUrlPathKept);
  nlohmann::json reply;
  if (mode == kModeFolder) {
    reply = {{"ID", "14"}, {"Parameter_1", encoded}, {"Parameter_2", "true"}};
  } else if (mode == kModeApplication) {
    reply = {{"ID", "8"}, {"Parameter_1", encoded}, {"Parameter_2", std::to_string(fileSize(path, log))},
             {"Parameter_3", "true"}};
  } else if (mode == kModeFile) {
    // A default QSize is invalid, and QImageReader also gives an invalid one for a file it cannot
    // read as an image. Both end as 0.0 below.
    QSize size;
    // Only a regular file is read: a FIFO would block the main thread for ever.
    if (isRegularFile(path)) size = QImageReader(QString::fromStdString(path)).size();
    const double height = size.isValid() ? size.height() : 0.0;
    const double width = size.isValid() ? size.width() : 0.0;
    // Height goes before width: an image 1920 wide and 1080 high gives Parameter_3 "1080.000" and
    // Parameter_4 "1920.000".
    reply = {{"ID", "9"},
             {"Parameter_1", encoded},
             {"Parameter_2", std::to_string(fileSize(path, log))},
             {"Parameter_3", formatDimension(height)},
             {"Parameter_4", formatDimension(width)},
             {"Parameter_5", "true"}};
  } else {
    return "{}";
  }
  // dump throws on text that is not valid UTF-8; caught here, the page gets an empty object and
  // nothing is thrown into the chooser's callback.
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

bool fileMatchesTypes(const std::string& path, const std::vector<std::string>& allowedTypes) {
  if (allowedTypes.empty()) return true;
  static const QMimeDatabase database;
  // Judged by the file name only; the content is not read.
  const QMimeType type = database.mimeTypeForFile(QString::fromStdString(path), QMimeDatabase::MatchExtension);
  for (const auto& allowed : allowedTypes) {
    // inherits is true for the type itself and for types derived from it, so an SVG file passes
    // where application/xml is allowed.
    if (type.inherits(QString::fromStdString(allowed))) return true;
  }
  return false;
}

QString chooserStartFolder(StartFolder start) {
  const QString folder = start == StartFolder::applications
                             ? QString::fromLatin1(kApplicationsFolder)
                             : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!folder.isEmpty() && QDir(folder).exists()) return folder;
  return QDir::homePath();
}

DialogFileChooser::DialogFileChooser(std::function<QWindow*()> parent) : parent_(std::move(parent)) {}

void DialogFileChooser::open(const PanelSetup& setup, Done done) {
  auto* dialog = new QFileDialog();
  // The dialog has no parent object to delete it; this attribute frees it once it closes.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setDirectory(chooserStartFolder(setup.start));
  if (setup.kind == ChooserKind::folder) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog->setFileMode(QFileDialog::ExistingFile);
  }
  if (!setup.allowedTypes.empty()) {
    static const QMimeDatabase database;
    QStringList names;
    QStringList globs;
    for (const auto& name : setup.allowedTypes) {
      const QMimeType type = database.mimeTypeForName(QString::fromStdString(name));
      names << (type.comment().isEmpty() ? type.name() : type.comment());
      globs << type.globPatterns();
    }
    // All types go into one filter entry, the descriptions before the bracket and every pattern
    // inside it, in the form "JPEG image, PNG image (*.jpg *.png)".
    dialog->setNameFilter(names.join(QStringLiteral(", ")) + QStringLiteral(" (") + globs.join(' ') + ')');
  }
  if (QWindow* parent = parent_ ? parent_() : nullptr) {
    // A widget has no window handle until its native window exists; winId creates it, so the
    // parent can be set before the dialog shows.
    dialog->winId();
    if (dialog->windowHandle()) dialog->windowHandle()->setTransientParent(parent);
  }
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    std::optional<std::string> path;
    const QStringList files = dialog->selectedFiles();
    // selectedFiles can name a file even after a cancel, so the result is checked as well.
    if (result == QDialog::Accepted && !files.isEmpty()) path = files.first().toStdString();
    done(std::move(path));
  });
  dialog->open();
}

FilePanelController::FilePanelController(std::shared_ptr<FileChooser> chooser, vesk::shared::VESKLog& log)
    : chooser_(std::move(chooser)), log_(log) {}

// False means that no chooser was opened and `reply` will not be called: the body did not parse,
// the mode is unknown, or a chooser is already open.
bool FilePanelController::handleRequest(std::string_view body, Reply reply) {
  auto request = parseFilePanelRequest(body);
  if (!request) return false;
  auto configured = configurePanel(*request, &mimeTypeForExtension);
  if (std::holds_alternative<InvalidMode>(configured)) return false;
  auto setup = std::get<PanelSetup>(std::move(configured));
  if (*busy_) {
    // A page that posts in a loop gets one line a second, not one per request.
    if (const auto held = droppedLines_.admitNow()) {
      log_.info("File chooser already open; request dropped" +
                vesk::shared::RepeatedLines::heldBackNote(*held, "dropped"));
    }
    return false;
  }
  if (!(request->mode == kModeFile && !request->fileType)) log_.debug("Support Mode: " + request->mode);
  *busy_ = true;
  // The callback holds its own share of the flag and a copy of the set-up, not `this`, so it still
  // works if the controller goes first; the log is a reference and must outlive it. The flag is
  // cleared before anything else, so a cancel or a refused file also lets the next request in.
  chooser_->open(setup, [busy = busy_, &log = log_, setup, reply = std::move(reply)](std::optional<std::string> path) {
    *busy = false;
    if (!path) return;
    log.debug("Selected file path: " + qyx::PercentEncode(*path, qyx::kUrlPathKept));
    // The chooser's filter is not relied on; the picked name is checked against the same list
    // again.
    if (!fileMatchesTypes(*path, setup.allowedTypes)) {
      log.info("Selected file is not of an allowed type; no reply");
      return;
    }
    reply(makeReply(*path, setup.mode, log));
  });
  return true;
}

}  // namespace fdui
