/*
 * Swaps in new file content by way of a temporary file, and sweeps up temporaries that dead
 * writers left in the same folder. ReplaceFile leaves the target alone until Commit, so a failed
 * write returns an error with the old content still in place. RemoveStaleTemps picks candidates by
 * name through IsTempName, then uses the flock that ReplaceFile asks for to tell live writers from
 * dead ones.
 */
#include "config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "qyx/atomic_file.h"
#include "qyx/config.h"
#include "qyx/logger.h"
#include "qyx/unique_fd.h"
#include "qyx/write_all.h"

namespace qyx::config::internal {

using Fd = qyx::UniqueFd;

Status ReplaceFile(const std::string& path, const std::string& content) {
  AtomicFileOptions options;
  options.mode = 0644;
  options.lock_temp = true;
  auto file = AtomicFile::Create(path, options);
  if (!file) return Error{file.error()};
  if (!WriteAll(file->fd(), content)) return Error{"write " + file->temp_path() + ": " + std::strerror(errno)};
  return file->Commit();
}

bool IsTempName(std::string_view name, std::string_view base) {
  // The suffix is a dot and six characters: for base "config.json" (11 bytes) a name must have 18,
  // so "config.json.lock" with 16 never matches.
  if (name.size() != base.size() + 7 || name.substr(0, base.size()) != base || name[base.size()] != '.') {
    return false;
  }
  for (char c : name.substr(base.size() + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}


void RemoveStaleTemps(const std::string& path, TempAge age) {
  std::filesystem::path p(path);
  const std::string dir = p.parent_path().string();
  const std::string base = p.filename().string();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return;
  const int dfd = ::dirfd(d.get());
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(d.get())) {
    if (!IsTempName(e->d_name, base)) continue;
    // Non-blocking and without following a link: the name is in a folder others may write to.
    Fd fd(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (age == TempAge::kStale && now - st.st_mtime < kStaleTempSeconds) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    // Still the file that was locked under that name.
    struct stat named {};
    // Between the open and the flock the writer may have renamed its file away and another may
    // have taken the name; unlinking by name alone could then remove the wrong file.
    if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
      continue;
    }
    if (::unlinkat(dfd, e->d_name, 0) == 0) {
      QLOG_DEBUG("Removed stale config temporary file %s", e->d_name);
    }
  }
}

}  // namespace qyx::config::internal
