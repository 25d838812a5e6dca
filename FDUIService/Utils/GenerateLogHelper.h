#pragma once
// The log export's file work: gathering the log and configuration folders into a private
// temporary folder and writing that folder as a ZIP archive. No Qt here; LogExporter runs these
// steps on a worker thread and asks for the archive's place in between.
//
//   $XDG_DATA_HOME/VESK             -> <name>/VESK
//   the diagnosis folder            -> <name>/<its last component>   (config.json's diagnosis key)
//   $XDG_DATA_HOME/Ferrodock Zidi   -> <name>/Ferrodock Zidi
//
// Each folder goes out once: the diagnosis folder lies inside the VESK folder and is left out of
// the VESK copy. Empty lock files (config.json.lock, qyx-service.lock) are left out.
//
// Links are never followed: every folder and file is opened with O_NOFOLLOW relative to its
// parent, so a link, a FIFO, a socket or a device in the trees is skipped (logged at debug) and a
// link to "/" or a loop copies nothing. The diagnosis folder comes from config.json, which other
// programs write: it is used only when it lies beneath the VESK folder and is reached from there
// without a link; otherwise it is skipped with an error line and the two other folders go out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SharedLibrary/VESKConfig.h"
#include "qyx/result.h"

namespace vesk::shared {
class VESKLog;
}

namespace fdui {

inline constexpr const char* kLogArchivePrefix = "Ferrodock Zidi_logs_";
inline constexpr const char* kMakerFolderName = "VESK";
inline constexpr const char* kAppLogFolderName = "Ferrodock Zidi";
inline constexpr const char* kDiagnosisKey = "hkey_local_machine\\software\\vesk\\ferrodock diagnosis";

// The log lines of the export.
inline constexpr const char* kPreparingFailedText = "Error preparing files for zipping: ";
inline constexpr const char* kZippedText = "Successfully zipped to ";
inline constexpr const char* kZippingFailedText = "Error zipping file: ";
inline constexpr const char* kRemovingFailedText = "Error removing temporary directory: ";

// What one export may gather: the bytes of all files together, the number of entries and how
// deep folders nest. More is an error rather than an archive nobody can send.
struct CopyLimits {
  std::uint64_t maxBytes = std::uint64_t{1} << 30;
  std::uint64_t maxEntries = 100000;
  int maxDepth = 64;
};

// "Ferrodock Zidi_logs_" + the local time as yyyy-MM-dd_HH-mm-ss (ASCII digits whatever the
// locale; the time zone from TZ).
std::string LogArchiveName(std::chrono::system_clock::time_point now);

// One folder to copy: `base` is opened as given (the data folder, trusted), each of `components`
// beneath it without following a link; the copy is named `name` in the archive.
struct LogSource {
  std::string base;
  std::vector<std::string> components;
  std::string name;
  std::string displayPath() const;
};

// The diagnosis folder as a source beneath `dataHome` ($XDG_DATA_HOME): the configured value must
// be text, an absolute path strictly beneath <dataHome>/VESK without "..", NUL or empty names.
// The error says why the value was refused.
qyx::Result<LogSource> DiagnosisSource(const std::string& dataHome, const vesk::shared::ConfigValue& configured);

// The three sources in their order, read from the environment and config.json now. A refused
// diagnosis value leaves that source out and is given in `diagnosisError`.
struct LogSources {
  std::vector<LogSource> sources;
  std::optional<std::string> diagnosisError;
};
qyx::Result<LogSources> CurrentLogSources();

// A private folder made by mkdtemp("$TMPDIR/fduiservice-logs-XXXXXX") (0700). remove() takes it
// away with everything in it, never following a link; the destructor does so when remove() was
// not called.
class TempFolder {
 public:
  static qyx::Result<std::unique_ptr<TempFolder>> create();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  qyx::Status remove();

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool removed_ = false;
};

// The gathered copies: <temp>/<name>/{VESK,…}. The temporary folder lives as long as this.
struct PreparedLogs {
  std::unique_ptr<TempFolder> temp;
  std::string name;
  std::string root() const { return temp->path() + "/" + name; }
};

// Makes the temporary folder with the folder `name` in it and copies each source there. A source
// whose folder does not exist is skipped; a source reached through a link or a non-folder is
// skipped with an error line; any other failure ends the copy with an error (the temporary folder
// is then removed).
qyx::Result<PreparedLogs> PrepareLogFolder(const std::string& name, const std::vector<LogSource>& sources,
                                           vesk::shared::VESKLog& log, const CopyLimits& limits = {});

// Writes the folder `root` (its last component the archive's one top-level folder) to `target`:
// an entry per folder (name ending in "/"), every file stored without compression, names as UTF-8
// where they are, folders 0700 and files 0600 in the entries' Unix attributes. The archive is written to a temporary file beside `target` (0600) and renamed
// over it, so `target` is either the old file or the whole new archive.
qyx::Status WriteLogArchive(const std::string& root, const std::string& target);

namespace internal {
// WriteLogArchive with a call just before libzip closes the archive (where it reads the files and
// writes): tests fail the close there.
qyx::Status WriteLogArchive(const std::string& root, const std::string& target, const std::function<void()>& beforeClose);
}  // namespace internal

}  // namespace fdui
