#pragma once
// The file chooser a device page asks for: the request decides the chooser's set-up
// (FilePanelRequest.h), the user picks, and the reply goes back to the page as compact JSON with
// text values only:
//   "21" {"ID":"14","Parameter_1":path,"Parameter_2":"true"}
//   "12" {"ID":"8","Parameter_1":path,"Parameter_2":size,"Parameter_3":"true"}
//   "13" {"ID":"9","Parameter_1":path,"Parameter_2":size,"Parameter_3":height,"Parameter_4":width,"Parameter_5":"true"}
// path percent-encoded as a URL path (qyx::PercentEncode with qyx::kUrlPathKept), size in bytes from stat (0 when unreadable), height and width with three
// decimals ("0.000" for a file that is not an image).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "FDUIService/Utils/FilePanelRequest.h"
#include "SharedLibrary/Logger/RepeatedLines.h"
#include "SharedLibrary/Logger/VESKLog.h"

class QWindow;

namespace fdui {

// The MIME type the shared MIME database gives for a file-name extension (none for unknown ones).
std::optional<std::string> mimeTypeForExtension(const std::string& extension);

// "%.3f" whatever the process locale says (1080 → "1080.000").
std::string formatDimension(double value);

// The size stat gives for the path, in bytes; 0 and the line "Error getting file size: <reason>"
// at error level when stat fails.
std::int64_t fileSize(const std::string& path, vesk::shared::VESKLog& log);

// The reply for a chosen path; "{}" for a mode without a reply.
std::string makeReply(const std::string& path, const std::string& mode, vesk::shared::VESKLog& log);

// Whether a chosen file is of one of the allowed types (always, when none are given).
bool fileMatchesTypes(const std::string& path, const std::vector<std::string>& allowedTypes);

// The folder a chooser opens in: the user's documents folder, or the applications folder, when it
// exists; otherwise the home folder (as the log export's save dialog does), never the working
// folder.
QString chooserStartFolder(StartFolder start);

// Shows a chooser; `done` gets the chosen path, or nothing when the user cancelled. Called on the
// main thread; `done` runs there too, later.
class FileChooser {
 public:
  using Done = std::function<void(std::optional<std::string> path)>;
  virtual ~FileChooser() = default;
  virtual void open(const PanelSetup& setup, Done done) = 0;
};

// Qt's file dialog, shown without blocking (open()), above `parent` when one is given. The
// platform's own or portal dialog is used where the desktop has one.
class DialogFileChooser final : public FileChooser {
 public:
  explicit DialogFileChooser(std::function<QWindow*()> parent = {});
  void open(const PanelSetup& setup, Done done) override;

 private:
  std::function<QWindow*()> parent_;
};

// Serves the page's requests: one chooser at a time (a request while one is open is dropped and
// logged); a request that does not parse or has an unknown mode is dropped without a line.
class FilePanelController {
 public:
  using Reply = std::function<void(std::string text)>;
  FilePanelController(std::shared_ptr<FileChooser> chooser, vesk::shared::VESKLog& log);

  // Returns whether a chooser was opened for the body.
  bool handleRequest(std::string_view body, Reply reply);
  bool busy() const { return *busy_; }

 private:
  std::shared_ptr<FileChooser> chooser_;
  vesk::shared::VESKLog& log_;
  std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
  vesk::shared::RepeatedLines droppedLines_;
};

}  // namespace fdui
