#include "FDUIService/Utils/GenerateLogHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <utility>

#include "SharedLibrary/Logger/VESKLog.h"
#include "qyx/config.h"
#include "qyx/write_all.h"
#include "qyx/unique_fd.h"

namespace fdui {

namespace {

using qyx::Error;
using qyx::Result;
using qyx::Status;

using Fd = qyx::UniqueFd;

// A text for a log line: control characters as "?", at most 512 bytes, so a file name or a
// configured value cannot start a line of its own or flood the log.
std::string Printable(const std::string& text) {
  constexpr std::size_t kMax = 512;
  std::string out;
  out.reserve(std::min(text.size(), kMax + 3));
  for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  }
  if (text.size() > kMax) out += "...";
  return out;
}

Error ErrnoError(const std::string& what, const std::string& path, int error) {
  return Error{what + " " + Printable(path) + ": " + std::strerror(error)};
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The names in an open folder, sorted, without "." and "..". The folder's own descriptor stays
// open and positioned as it was.
Result<std::vector<std::string>> ListFolder(int dirFd, const std::string& display) {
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

// A lock file holds nothing but its lock (config.json.lock, qyx-service.lock): an empty file
// whose name ends in ".lock".
bool IsEmptyLockFile(const std::string& name, const struct stat& st) {
  constexpr std::string_view kSuffix = ".lock";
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

// Copies of the source trees into the temporary folder, within the export's limits.
class TreeCopier {
 public:
  TreeCopier(vesk::shared::VESKLog& log, const CopyLimits& limits) : log_(log), limits_(limits) {}

  // A folder that goes out as a source of its own: met inside another source, it is left out
  // there, so its files go out once.
  void addSourceRoot(const struct stat& st) { sourceRoots_.insert({st.st_dev, st.st_ino}); }

  // Copies the open folder `srcFd` as `name` into the folder `dstParentFd`.
  Status copyFolder(int srcFd, int dstParentFd, const std::string& name, const std::string& display, int depth) {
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
        if (sourceRoots_.count({st.st_dev, st.st_ino}) != 0) continue;  // it goes out on its own
        Fd child(::openat(srcFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) {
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

 private:
  Status countEntry() {
    if (++entries_ > limits_.maxEntries) {
      return Error{"the log folders hold more than " + std::to_string(limits_.maxEntries) + " entries"};
    }
    return {};
  }

  Error tooLarge() const {
    return Error{"the log folders hold more than " + std::to_string(limits_.maxBytes >> 20) + " MiB"};
  }

  void skipped(const char* why, const std::string& path) {
    log_.debug(std::string("Skipped ") + why + ": " + Printable(path));
  }

  Status copyFile(int srcDirFd, int dstDirFd, const std::string& name, const std::string& display) {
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
    if (!S_ISREG(st.st_mode)) {
      skipped(KindOf(st.st_mode), display);
      return {};
    }
    if (Status counted = countEntry(); !counted) return counted;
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
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    if (!out.Close()) return ErrnoError("writing the copy of", display, errno);
    return {};
  }

  vesk::shared::VESKLog& log_;
  CopyLimits limits_;
  std::uint64_t bytes_ = 0;
  std::uint64_t entries_ = 0;
  std::set<std::pair<dev_t, ino_t>> sourceRoots_;
};

// Removes everything inside the open folder `dirFd`, never following a link.
Status RemoveContents(int dirFd, const std::string& display, int depth) {
  if (depth > 512) return Error{"folders nested too deep at " + Printable(display)};
  auto names = ListFolder(dirFd, display);
  if (!names) return Error{names.error()};
  for (const std::string& name : *names) {
    const std::string path = display + "/" + name;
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

// The archive holds configuration and logs: whoever unpacks it gets folders and files that only
// they can read, whatever their umask.
constexpr mode_t kArchiveFolderMode = S_IFDIR | 0700;
constexpr mode_t kArchiveFileMode = S_IFREG | 0600;
constexpr zip_uint32_t kMsDosFolderAttribute = 0x10;

// Unix external attributes: the mode in the upper 16 bits (and the MS-DOS folder bit for folders).
Status SetUnixMode(zip_t* archive, zip_int64_t index, mode_t mode, const std::string& entry) {
  zip_uint32_t attributes = static_cast<zip_uint32_t>(mode) << 16;
  if (S_ISDIR(mode)) attributes |= kMsDosFolderAttribute;
  if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, attributes) != 0) {
    return Error{"setting the mode of " + Printable(entry) + ": " + zip_strerror(archive)};
  }
  return {};
}

// Adds the folder `path` as `entry` (ending in "/") and everything in it, in name order.
Status AddFolderToArchive(zip_t* archive, const std::string& path, const std::string& entry, int depth) {
  if (depth > 512) return Error{"folders nested too deep at " + Printable(path)};
  const zip_int64_t folderIndex = zip_dir_add(archive, entry.c_str(), ZIP_FL_ENC_GUESS);
  if (folderIndex < 0) return Error{"adding " + Printable(entry) + ": " + zip_strerror(archive)};
  if (Status set = SetUnixMode(archive, folderIndex, kArchiveFolderMode, entry); !set) return set;
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return ErrnoError("opening", path, errno);
  auto names = ListFolder(dir.get(), path);
  if (!names) return Error{names.error()};
  for (const std::string& name : *names) {
    const std::string childPath = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoError("reading", childPath, errno);
    if (S_ISDIR(st.st_mode)) {
      if (Status added = AddFolderToArchive(archive, childPath, entry + name + "/", depth + 1); !added) return added;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // the copies hold nothing else
    // libzip reads the file only when the archive is closed: the copy stays until then.
    zip_source_t* source = zip_source_file(archive, childPath.c_str(), 0, -1);
    if (source == nullptr) return Error{"reading " + Printable(childPath) + ": " + zip_strerror(archive)};
    const zip_int64_t index = zip_file_add(archive, (entry + name).c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      return Error{"adding " + Printable(entry + name) + ": " + zip_strerror(archive)};
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
      return Error{"storing " + Printable(entry + name) + ": " + zip_strerror(archive)};
    }
    if (Status set = SetUnixMode(archive, index, kArchiveFileMode, entry + name); !set) return set;
  }
  return {};
}

std::string LastComponent(const std::string& path) {
  const auto parts = SplitPath(path);
  return parts.empty() ? std::string() : parts.back();
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A source's folder opened: its base as given, each component after it without following a link.
// On failure `fd` is invalid, `error` holds the errno of the open that failed and `at` its path.
struct OpenedSource {
  Fd fd;
  int error = 0;
  std::string at;
};

OpenedSource OpenSource(const LogSource& source) {
  OpenedSource opened;
  opened.at = source.base;
  Fd current(::open(source.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    opened.error = errno;
    return opened;
  }
  for (const std::string& component : source.components) {
    opened.at += "/" + component;
    Fd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      opened.error = errno;
      return opened;
    }
    current = std::move(next);
  }
  opened.fd = std::move(current);
  return opened;
}

}  // namespace

std::string LogArchiveName(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  ::tzset();
  std::tm local {};
  ::localtime_r(&seconds, &local);
  // printf's %d writes ASCII digits in every locale.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(kLogArchivePrefix) + text;
}

std::string LogSource::displayPath() const {
  std::string path = base;
  for (const auto& component : components) path += "/" + component;
  return path;
}

Result<LogSource> DiagnosisSource(const std::string& dataHome, const vesk::shared::ConfigValue& configured) {
  if (!configured.ok()) return Error{"the diagnosis folder is not configured: " + configured.error().domain};
  const auto value = configured.asText();
  if (!value) return Error{"the diagnosis folder setting is not text"};
  if (value->find('\0') != std::string::npos) return Error{"the diagnosis folder holds a NUL: " + Printable(*value)};
  if (value->empty() || value->front() != '/') {
    return Error{"the diagnosis folder is not an absolute path: " + Printable(*value)};
  }
  std::vector<std::string> parts = SplitPath(*value);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return Error{"the diagnosis folder names a parent folder: " + Printable(*value)};
  }
  const std::vector<std::string> maker = SplitPath(dataHome + "/" + kMakerFolderName);
  if (parts.size() <= maker.size() || !std::equal(maker.begin(), maker.end(), parts.begin())) {
    return Error{"the diagnosis folder is not inside " + Printable(dataHome + "/" + kMakerFolderName) + ": " +
                 Printable(*value)};
  }
  LogSource source;
  source.base = dataHome;
  source.components.assign(parts.begin() + static_cast<std::ptrdiff_t>(maker.size()) - 1, parts.end());
  source.name = parts.back();
  if (source.name == kMakerFolderName || source.name == kAppLogFolderName) {
    return Error{"the diagnosis folder has the name of another log folder: " + Printable(*value)};
  }
  return source;
}

Result<LogSources> CurrentLogSources() {
  auto dataHome = qyx::config::GetApplicationSupportPath("");
  if (!dataHome) return Error{dataHome.error()};
  std::string home = *dataHome;
  while (home.size() > 1 && home.back() == '/') home.pop_back();

  LogSources result;
  result.sources.push_back(LogSource{home, {kMakerFolderName}, kMakerFolderName});
  auto diagnosis = DiagnosisSource(home, vesk::shared::VESKConfig::readConfigValue(kDiagnosisKey));
  if (diagnosis) {
    result.sources.push_back(std::move(*diagnosis));
  } else {
    result.diagnosisError = diagnosis.error();
  }
  result.sources.push_back(LogSource{home, {kAppLogFolderName}, kAppLogFolderName});
  return result;
}

Result<std::unique_ptr<TempFolder>> TempFolder::create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = base + "/fduiservice-logs-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return ErrnoError("creating a temporary folder in", base, errno);
  return std::unique_ptr<TempFolder>(new TempFolder(std::move(pattern)));
}

TempFolder::~TempFolder() {
  if (!removed_) (void)remove();
}

Status TempFolder::remove() {
  removed_ = true;
  Fd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return {};
    return ErrnoError("opening", path_, errno);
  }
  if (Status removed = RemoveContents(dir.get(), path_, 0); !removed) return removed;
  dir.reset();
  if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) return ErrnoError("removing", path_, errno);
  return {};
}

Result<PreparedLogs> PrepareLogFolder(const std::string& name, const std::vector<LogSource>& sources,
                                      vesk::shared::VESKLog& log, const CopyLimits& limits) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Error{"unusable archive name " + Printable(name)};
  }
  auto temp = TempFolder::create();
  if (!temp) return Error{temp.error()};
  PreparedLogs prepared{std::move(*temp), name};

  Fd tempFd(::open(prepared.temp->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tempFd.valid()) return ErrnoError("opening", prepared.temp->path(), errno);
  if (::mkdirat(tempFd.get(), name.c_str(), 0700) != 0) return ErrnoError("creating", prepared.root(), errno);
  Fd root(::openat(tempFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return ErrnoError("opening", prepared.root(), errno);

  // Every source is opened before any is copied, so that one lying inside another (the default
  // diagnosis folder is inside the VESK folder) is known to the copy of the outer one.
  TreeCopier copier(log, limits);
  std::vector<OpenedSource> folders;
  folders.reserve(sources.size());
  for (const LogSource& source : sources) {
    OpenedSource folder = OpenSource(source);
    if (!folder.fd.valid()) {
      if (folder.error == ENOENT) {
        log.debug("No log folder at " + Printable(source.displayPath()));
      } else if (folder.error == ELOOP || folder.error == ENOTDIR) {
        log.error("Log folder skipped, a link or a file is in its place: " + Printable(folder.at));
      } else {
        return ErrnoError("opening", folder.at, folder.error);
      }
    } else if (struct stat st {}; ::fstat(folder.fd.get(), &st) == 0) {
      copier.addSourceRoot(st);
    } else {
      return ErrnoError("reading", folder.at, errno);
    }
    folders.push_back(std::move(folder));
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!folders[i].fd.valid()) continue;
    const LogSource& source = sources[i];
    if (Status copied = copier.copyFolder(folders[i].fd.get(), root.get(), source.name, source.displayPath(), 0);
        !copied) {
      return Error{copied.error()};
    }
  }
  return prepared;
}

Status WriteLogArchive(const std::string& root, const std::string& target) {
  return internal::WriteLogArchive(root, target, {});
}

Status internal::WriteLogArchive(const std::string& root, const std::string& target,
                                 const std::function<void()>& beforeClose) {
  const std::string top = LastComponent(root);
  const std::string targetName = LastComponent(target);
  if (top.empty() || targetName.empty() || target.back() == '/') return Error{"no file name in " + Printable(target)};
  const std::string folder = ParentOf(target);

  // Our own 0600 file beside the target. libzip writes the archive to a further temporary file
  // beside that one, with that one's mode, and renames it over it when it closes; ours is then
  // renamed over the target, so the target is never seen half written or readable by others.
  std::string staging = folder + "/." + targetName + ".XXXXXX";
  Fd stagingFd(::mkostemp(staging.data(), O_CLOEXEC));
  if (!stagingFd.valid()) return ErrnoError("creating a file in", folder, errno);
  stagingFd.reset();
  struct Unlink {
    std::string path;
    bool armed = true;
    ~Unlink() {
      if (armed) ::unlink(path.c_str());
    }
  } cleanup{staging};

  int zipError = 0;
  zip_t* archive = zip_open(staging.c_str(), ZIP_TRUNCATE, &zipError);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, zipError);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error{Printable(target) + ": " + text};
  }
  if (Status added = AddFolderToArchive(archive, root, top + "/", 0); !added) {
    zip_discard(archive);
    return Error{Printable(target) + ": " + added.error()};
  }
  if (beforeClose) beforeClose();
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return Error{Printable(target) + ": " + text};
  }

  Fd written(::open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!written.valid() || ::fsync(written.get()) != 0) return ErrnoError("writing", staging, errno);
  written.reset();
  if (::rename(staging.c_str(), target.c_str()) != 0) return ErrnoError("replacing", target, errno);
  cleanup.armed = false;
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace fdui
