#pragma once
// Replacing a file so that a reader sees the old content or the new one, never a part: a
// temporary file in the same folder (a name of its own for every writer, thread and process
// alike), written, synced and renamed over the target, then the folder synced. The temporary file
// is removed on every way out but the rename.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qyx/result.h"
#include "qyx/unique_fd.h"

namespace qyx {

struct AtomicFileOptions {
  mode_t mode = 0644;
  // The temporary file's name before its six random characters; empty for "<target's name>.".
  std::string temp_prefix;
  // Holds a lock (flock) on the temporary file for as long as it exists under its temporary
  // name, so that a clean-up can tell a live writer's file (locked) from a dead writer's.
  bool lock_temp = false;
};

class AtomicFile {
 public:
  // A new temporary file beside `path`, with the options' mode. The error text is the reason with
  // the path it concerns.
  static Result<AtomicFile> Create(std::string path, AtomicFileOptions options = {});

  AtomicFile(AtomicFile&& other) noexcept
      : path_(std::move(other.path_)),
        temp_(std::exchange(other.temp_, {})),
        fd_(std::move(other.fd_)),
        lock_fd_(std::move(other.lock_fd_)),
        renamed_(other.renamed_) {}
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless it was renamed.
  ~AtomicFile();

  // The temporary file, open for writing; -1 once closed.
  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_; }
  // Closes the descriptor now, for a writer that writes the temporary file by its name.
  Status CloseDescriptor();
  // Syncs the temporary file, closes it and renames it over the target, then syncs the folder (a
  // folder that cannot be synced is no error: the rename is done). The written descriptor is
  // closed before the rename, so a folder watcher sees no write closed under the target's name.
  Status Commit();

 private:
  AtomicFile(std::string path, std::string temp, UniqueFd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}

  std::string path_;
  std::string temp_;
  UniqueFd fd_;
  UniqueFd lock_fd_;  // read-only, holding the lock; closed after the rename or the removal
  bool renamed_ = false;
};

// Removes from `folder` the temporary files that writers of `prefix` (their temp_prefix, with
// lock_temp) left when they died before the rename: regular files named `prefix` and six letters
// or digits that no writer holds locked. Links are never followed. Only for a caller that knows
// no writer of this prefix is between creating its file and locking it (one that writes under
// its own lock, in the one process that writes these files). The names removed are handed back.
std::vector<std::string> RemoveDeadTempFiles(const std::string& folder, std::string_view prefix);

// Replaces `path` with `content` through an AtomicFile.
Status WriteFileAtomically(const std::string& path, std::string_view content, const AtomicFileOptions& options = {});

}  // namespace qyx
