/*
 * Copies folder trees and empties folders again, working on open descriptors and names relative to
 * them. copyFolder lists a folder, looks at each entry without following links, and hands folders
 * to itself and regular files to copyFile. Both count into bytes_ and entries_, which are never
 * reset, so the limits hold for all trees copied with one TreeCopier together. Source roots must
 * be added before the first copyFolder call, or a source nested in another is copied there as
 * well.
 */
#include "FDUIService/Utils/TreeCopier.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "SharedLibrary/Logger/VESKLog.h"
#include "qyx/unique_fd.h"
#include "qyx/write_all.h"

namespace fdui::internal {

using qyx::Error;
using qyx::Result;
using qyx::Status;

using Fd = qyx::UniqueFd;

namespace {

// A lock file holds nothing but its lock (config.json.lock, qyx-service.lock): an empty file
// whose name ends in ".lock".
bool IsEmptyLockFile(const std::string& name, const struct stat& st) {
  constexpr std::string_view kSuffix = ".lock";
  // The name must be longer than the suffix: "a.lock" matches, a file called just ".lock" does
  // not.
  return st.st_size == 0 && name.size() > kSuffix.size() &&
         std::string_view(name).substr(name.size() - kSuffix.size()) == kSuffix;
}

const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

}  // namespace

std::string Printable(const std::string& text) {
  constexpr std::size_t kMax = 512;
  std::string out;
  out.reserve(std::min(text.size(), kMax + 3));
  for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable; the unsigned type keeps
    // them from comparing as below 0x20.
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  }
  if (text.size() > kMax) out += "...";
  return out;
}

Error ErrnoError(const std::string& what, const std::string& path, int error) {
  return Error{what + " " + Printable(path) + ": " + std::strerror(error)};
}

Result<std::vector<std::string>> ListFolder(int dirFd, const std::string& display) {
  // closedir also closes the descriptor behind its stream, so the stream gets a duplicate and the
  // caller's dirFd stays open.
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ErrnoError("listing", display, errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return ErrnoError("listing", display, error);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return ErrnoError("listing", display, error);
  std::sort(names.begin(), names.end());
  return names;
}

Status TreeCopier::copyFolder(int srcFd, int dstParentFd, const std::string& name, const std::string& display, int depth) {
  // With maxDepth 64, depth 64 is still copied and depth 65 is refused before its folder is made.
  if (depth > limits_.maxDepth) {
    return Error{"folders nested more than " + std::to_string(limits_.maxDepth) + " deep at " + Printable(display)};
  }
  if (Status counted = countEntry(); !counted) return counted;
  if (::mkdirat(dstParentFd, name.c_str(), 0700) != 0) return ErrnoError("creating the copy of", display, errno);
  Fd dst(::openat(dstParentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst.valid()) return ErrnoError("opening the copy of", display, errno);

  auto names = ListFolder(srcFd, display);
  if (!names) return Error{names.error()};
  for (const std::string& entry : *names) {
    const std::string path = display + "/" + entry;
    struct stat st {};
    if (::fstatat(srcFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing (a rotated log)
      return ErrnoError("reading", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // Compared by device and inode, so the path by which the folder is reached does not matter.
      // srcFd itself is not checked, which lets a source root be copied when it is passed in
      // directly.
      if (sourceRoots_.count({st.st_dev, st.st_ino}) != 0) continue;  // it goes out on its own
      Fd child(::openat(srcFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        // The entry was a folder at fstatat; these codes mean it has since vanished or become a
        // link or another kind of file, which costs one entry and not the export.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
          skipped("replaced while copying", path);
          continue;
        }
        return ErrnoError("opening", path, errno);
      }
      if (Status copied = copyFolder(child.get(), dst.get(), entry, path, depth + 1); !copied) return copied;
    } else if (S_ISREG(st.st_mode)) {
      if (IsEmptyLockFile(entry, st)) continue;
      if (Status copied = copyFile(srcFd, dst.get(), entry, path); !copied) return copied;
    } else {
      skipped(KindOf(st.st_mode), path);
    }
  }
  return {};
}

Status TreeCopier::countEntry() {
  if (++entries_ > limits_.maxEntries) {
    return Error{"the log folders hold more than " + std::to_string(limits_.maxEntries) + " entries"};
  }
  return {};
}

Error TreeCopier::tooLarge() const {
  return Error{"the log folders hold more than " + std::to_string(limits_.maxBytes >> 20) + " MiB"};
}

void TreeCopier::skipped(const char* why, const std::string& path) {
  log_.debug(std::string("Skipped ") + why + ": " + Printable(path));
}

Status TreeCopier::copyFile(int srcDirFd, int dstDirFd, const std::string& name, const std::string& display) {
  // O_NONBLOCK: a FIFO put in the file's place after the check must not hang the export.
  Fd in(::openat(srcDirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT || errno == ELOOP) {
      skipped("replaced while copying", display);
      return {};
    }
    return ErrnoError("opening", display, errno);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return ErrnoError("reading", display, errno);
  // Checked again on the open descriptor, because the name may have come to mean something else
  // since copyFolder looked at it.
  if (!S_ISREG(st.st_mode)) {
    skipped(KindOf(st.st_mode), display);
    return {};
  }
  if (Status counted = countEntry(); !counted) return counted;
  // bytes_ never exceeds maxBytes, so this subtraction cannot wrap, while adding the size to
  // bytes_ could. Checking here refuses a file that is too large before its copy is created.
  if (static_cast<std::uint64_t>(st.st_size) > limits_.maxBytes - bytes_) return tooLarge();

  Fd out(::openat(dstDirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return ErrnoError("creating the copy of", display, errno);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("reading", display, errno);
    }
    if (n == 0) break;
    // A log that grows while it is copied counts with what was read.
    if (static_cast<std::uint64_t>(n) > limits_.maxBytes - bytes_) return tooLarge();
    bytes_ += static_cast<std::uint64_t>(n);
    if (!qyx::WriteAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return ErrnoError("writing the copy of", display, errno);
    }
  }
  // Set after the last write, which would otherwise move the modification time to now.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  // Some file systems report a failed write only at close, so its result counts too.
  if (!out.Close()) return ErrnoError("writing the copy of", display, errno);
  return {};
}

// Works depth first: a folder is emptied by the recursive call before it is removed. dirFd itself
// stays, and the first failure ends the work with the rest left in place.
Status RemoveContents(int dirFd, const std::string& display, int depth) {
  if (depth > 512) return Error{"folders nested too deep at " + Printable(display)};
  auto names = ListFolder(dirFd, display);
  if (!names) return Error{names.error()};
  for (const std::string& name : *names) {
    const std::string path = display + "/" + name;
    // Tried on each name first: a link is removed itself, not its target, and Linux answers EISDIR
    // for a folder. An entry already gone counts as removed.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) return ErrnoError("removing", path, errno);
    Fd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return ErrnoError("opening", path, errno);
    if (Status removed = RemoveContents(child.get(), path, depth + 1); !removed) return removed;
    child.reset();
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return ErrnoError("removing", path, errno);
  }
  return {};
}

}  // namespace fdui::internal
