/*
 * Replaces a file in one step: the content goes to a temporary file beside the target, is synced,
 * then renamed over it, so readers see the old file or the new one. An error before the rename
 * leaves the target untouched, and the destructor removes the temporary file. Writers that died
 * first leave theirs behind; the cleanup finds these by name and by the lock a live writer holds.
 */
#include "qyx/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "qyx/write_all.h"

namespace qyx {
namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

int FsyncRetry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".". The temporary file must share the
  // target's folder because rename cannot cross file systems.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(std::string path, AtomicFileOptions options) {
  const std::string folder = FolderOf(path);
  const std::string prefix = options.temp_prefix.empty() ? NameOf(path) + "." : options.temp_prefix;
  std::string pattern = folder + "/" + prefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return Error{ErrnoText("create temporary file for " + path)};
  AtomicFile file(std::move(path), std::string(name.data()), std::move(fd));
  if (options.lock_temp) {
    // flock belongs to the open file description, so a second open keeps the lock after fd_ is
    // closed, up to the end of Commit.
    file.lock_fd_.reset(::open(file.temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    int locked = -1;
    if (file.lock_fd_) {
      do {
        locked = ::flock(file.lock_fd_.get(), LOCK_EX);
      } while (locked != 0 && errno == EINTR);
    }
    if (locked != 0) return Error{ErrnoText("lock " + file.temp_)};
  }
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode exactly, unaffected by
  // the umask.
  if (::fchmod(file.fd_.get(), options.mode) != 0) return Error{ErrnoText("chmod " + file.temp_)};
  return file;
}

AtomicFile::~AtomicFile() {
  if (!temp_.empty() && !renamed_) ::unlink(temp_.c_str());
}

Status AtomicFile::CloseDescriptor() {
  if (!fd_.Close()) return Error{ErrnoText("write " + temp_)};
  return {};
}

Status AtomicFile::Commit() {
  if (fd_) {
    // Synced before the rename, or a crash could leave the target's name on incomplete content.
    if (FsyncRetry(fd_.get()) != 0 || !fd_.Close()) return Error{ErrnoText("write " + temp_)};
  } else {
    // Written by its name: the file under that name is the one to sync.
    UniqueFd written(::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!written || FsyncRetry(written.get()) != 0) return Error{ErrnoText("write " + temp_)};
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return Error{ErrnoText("rename " + temp_)};
  renamed_ = true;
  UniqueFd folder(::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. A failure is ignored, since the new file is already in place.
  if (folder) FsyncRetry(folder.get());
  lock_fd_.reset();
  return {};
}

// Use it only for prefixes whose writers set lock_temp: an unlocked file counts as dead even while
// it is being written.
std::vector<std::string> RemoveDeadTempFiles(const std::string& folder, std::string_view prefix) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return removed;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // The 6 matches the XXXXXX that mkostemp fills in: prefix "a." accepts "a.k3Xz9Q" but not
    // "a.json".
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
    bool random_part = true;
    for (char c : name.substr(prefix.size())) random_part = random_part && std::isalnum(static_cast<unsigned char>(c));
    if (!random_part) continue;
    // Non-blocking and without following a link: a FIFO or a link named like ours is not ours.
    UniqueFd fd(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    // Still the file that was locked under that name.
    struct stat named {};
    // The writer may have renamed its file between the open and the lock, so the name may be gone
    // or belong to another file.
    if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
      continue;
    }
    if (::unlinkat(dfd, e->d_name, 0) == 0) removed.emplace_back(name);
  }
  ::closedir(d);
  return removed;
}

Status WriteFileAtomically(const std::string& path, std::string_view content, const AtomicFileOptions& options) {
  auto file = AtomicFile::Create(path, options);
  if (!file) return Error{file.error()};
  if (!WriteAll(file->fd(), content)) return Error{ErrnoText("write " + file->temp_path())};
  return file->Commit();
}

}  // namespace qyx
