#pragma once
// The log export's folder trees: copies of the source folders into the temporary folder, within
// the export's limits, and the removal of a folder's contents; neither follows a link. The texts
// they put in errors and log lines pass through Printable.
#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FDUIService/Utils/GenerateLogHelper.h"
#include "qyx/result.h"

namespace vesk::shared {
class VESKLog;
}

namespace fdui::internal {

// A text for a log line: control characters as "?", at most 512 bytes, so a file name or a
// configured value cannot start a line of its own or flood the log.
std::string Printable(const std::string& text);

// "<what> <path>: <strerror(error)>", the path printable.
qyx::Error ErrnoError(const std::string& what, const std::string& path, int error);

// The names in an open folder, sorted, without "." and "..". The folder's own descriptor stays
// open and positioned as it was.
qyx::Result<std::vector<std::string>> ListFolder(int dirFd, const std::string& display);

// Removes everything inside the open folder `dirFd`, never following a link.
qyx::Status RemoveContents(int dirFd, const std::string& display, int depth);

// Copies of the source trees into the temporary folder, within the export's limits.
class TreeCopier {
 public:
  TreeCopier(vesk::shared::VESKLog& log, const CopyLimits& limits) : log_(log), limits_(limits) {}

  // A folder that goes out as a source of its own: met inside another source, it is left out
  // there, so its files go out once.
  void addSourceRoot(const struct stat& st) { sourceRoots_.insert({st.st_dev, st.st_ino}); }

  // Copies the open folder `srcFd` as `name` into the folder `dstParentFd`.
  qyx::Status copyFolder(int srcFd, int dstParentFd, const std::string& name, const std::string& display, int depth);

 private:
  qyx::Status countEntry();

  qyx::Error tooLarge() const;

  void skipped(const char* why, const std::string& path);

  qyx::Status copyFile(int srcDirFd, int dstDirFd, const std::string& name, const std::string& display);

  vesk::shared::VESKLog& log_;
  CopyLimits limits_;
  std::uint64_t bytes_ = 0;
  std::uint64_t entries_ = 0;
  std::set<std::pair<dev_t, ino_t>> sourceRoots_;
};

}  // namespace fdui::internal
