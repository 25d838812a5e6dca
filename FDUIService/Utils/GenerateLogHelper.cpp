/*
 * Gathers the log folders into a private temporary copy and packs that copy into a zip archive.
 * CurrentLogSources names the folders, PrepareLogFolder copies them under one folder inside a
 * TempFolder, and WriteLogArchive walks that folder into a staged file that takes the target's
 * place at the end. The TempFolder must live until WriteLogArchive returns, because libzip reads
 * the copied files only on closing. Failures come back as Result or Status values, and leaving
 * early removes the temporary copy through its owner.
 */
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

#include "FDUIService/Utils/TreeCopier.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "qyx/atomic_file.h"
#include "qyx/config.h"
#include "qyx/write_all.h"
#include "qyx/unique_fd.h"

namespace fdui {

namespace {

using qyx::Error;
using qyx::Result;
using qyx::Status;

using Fd = qyx::UniqueFd;
using internal::ErrnoError;
using internal::ListFolder;
using internal::Printable;
using internal::RemoveContents;
using internal::TreeCopier;

// Empty and "." parts are dropped, so "//a/./b/" gives "a" and "b". A ".." is kept, because
// DiagnosisSource has to see it to refuse it.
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

// The archive holds configuration and logs: whoever unpacks it gets folders and files that only
// they can read, whatever their umask.
constexpr mode_t kArchiveFolderMode = S_IFDIR | 0700;
constexpr mode_t kArchiveFileMode = S_IFREG | 0600;
constexpr zip_uint32_t kMsDosFolderAttribute = 0x10;

// Unix external attributes: the mode in the upper 16 bits (and the MS-DOS folder bit for folders).
Status SetUnixMode(zip_t* archive, zip_int64_t index, mode_t mode, const std::string& entry) {
  // A file's mode 0100600 is 0x8180 and becomes 0x81800000; a folder's 040700 is 0x41C0 and
  // becomes 0x41C00010 with the folder bit.
  zip_uint32_t attributes = static_cast<zip_uint32_t>(mode) << 16;
  if (S_ISDIR(mode)) attributes |= kMsDosFolderAttribute;
  if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, attributes) != 0) {
    return Error{"setting the mode of " + Printable(entry) + ": " + zip_strerror(archive)};
  }
  return {};
}

// Adds the folder `path` as `entry` (ending in "/") and everything in it, in name order.
Status AddFolderToArchive(zip_t* archive, const std::string& path, const std::string& entry, int depth) {
  // Bounds the recursion, in which each level also keeps a folder descriptor open. The top folder
  // has depth 0.
  if (depth > 512) return Error{"folders nested too deep at " + Printable(path)};
  // The folder gets an entry of its own, so an empty one still appears in the archive.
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
    // Asked relative to the open folder and without following links, so a link shows up as a link
    // and is left out by the regular-file test below.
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
      // zip_file_add takes over the source only when it succeeds; after a failure it is still ours
      // to free.
      zip_source_free(source);
      return Error{"adding " + Printable(entry + name) + ": " + zip_strerror(archive)};
    }
    // Stored as is, without compression.
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
      return Error{"storing " + Printable(entry + name) + ": " + zip_strerror(archive)};
    }
    if (Status set = SetUnixMode(archive, index, kArchiveFileMode, entry + name); !set) return set;
  }
  return {};
}

// A trailing slash does not matter: "/a/b/" gives "b". A path without any part, such as "/", gives
// an empty text.
std::string LastComponent(const std::string& path) {
  const auto parts = SplitPath(path);
  return parts.empty() ? std::string() : parts.back();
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
  // The base may itself be a link, as there is no O_NOFOLLOW here; only the components after it
  // are held to that rule.
  Fd current(::open(source.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    opened.error = errno;
    return opened;
  }
  for (const std::string& component : source.components) {
    // Extended before the open, so that on failure `at` names the component that could not be
    // opened.
    opened.at += "/" + component;
    Fd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // Saved at once, before closing the descriptors on return can change errno.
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
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 are printed as 2024 and 03. The fixed
  // widths make the names sort by local time.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(kLogArchivePrefix) + text;
}

std::string LogSource::displayPath() const {
  std::string path = base;
  for (const auto& component : components) path += "/" + component;
  return path;
}

// Accepts the configured folder only when it lies below the maker folder in dataHome, and returns
// it as dataHome plus components, so that OpenSource can walk them one by one. Each refusal
// carries its own reason, which CurrentLogSources keeps beside the other sources.
Result<LogSource> DiagnosisSource(const std::string& dataHome, const vesk::shared::ConfigValue& configured) {
  if (!configured.ok()) return Error{"the diagnosis folder is not configured: " + configured.error().domain};
  const auto value = configured.asText();
  if (!value) return Error{"the diagnosis folder setting is not text"};
  // The system calls stop at a NUL, so the folder opened would differ from the one checked here.
  if (value->find('\0') != std::string::npos) return Error{"the diagnosis folder holds a NUL: " + Printable(*value)};
  if (value->empty() || value->front() != '/') {
    return Error{"the diagnosis folder is not an absolute path: " + Printable(*value)};
  }
  std::vector<std::string> parts = SplitPath(*value);
  // The comparison below is on names only, and a ".." after the maker folder would pass it while
  // leading out again.
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return Error{"the diagnosis folder names a parent folder: " + Printable(*value)};
  }
  const std::vector<std::string> maker = SplitPath(dataHome + "/" + kMakerFolderName);
  // Comparing whole components keeps out a sibling whose name merely begins like the maker
  // folder's. `<=` also refuses the maker folder itself, which is a source already.
  if (parts.size() <= maker.size() || !std::equal(maker.begin(), maker.end(), parts.begin())) {
    return Error{"the diagnosis folder is not inside " + Printable(dataHome + "/" + kMakerFolderName) + ": " +
                 Printable(*value)};
  }
  LogSource source;
  source.base = dataHome;
  // The components start at the maker folder, not after it, so it too is opened without following
  // a link. With dataHome "/d" and a maker folder M, "/d/M/logs" splits into three parts and
  // `maker` into two; copying from index 1 gives M and "logs".
  source.components.assign(parts.begin() + static_cast<std::ptrdiff_t>(maker.size()) - 1, parts.end());
  source.name = parts.back();
  // The name becomes a folder at the top of the archive, where the maker and application log
  // folders already use theirs.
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
    // A bad diagnosis setting does not fail the call: the other two sources are still returned,
    // with the reason beside them.
    result.diagnosisError = diagnosis.error();
  }
  result.sources.push_back(LogSource{home, {kAppLogFolderName}, kAppLogFolderName});
  return result;
}

Result<std::unique_ptr<TempFolder>> TempFolder::create() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, as it would depend on the working folder.
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = base + "/fduiservice-logs-XXXXXX";
  // mkdtemp replaces the X characters in place and creates the folder with mode 0700, so `pattern`
  // holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return ErrnoError("creating a temporary folder in", base, errno);
  return std::unique_ptr<TempFolder>(new TempFolder(std::move(pattern)));
}

// A destructor cannot report a failure, so a caller who wants to know calls remove() first.
TempFolder::~TempFolder() {
  if (!removed_) (void)remove();
}

Status TempFolder::remove() {
  // Set before the work starts, so the destructor does not try again after a failed removal.
  removed_ = true;
  Fd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // A folder that is already gone counts as removed.
    if (errno == ENOENT) return {};
    return ErrnoError("opening", path_, errno);
  }
  // rmdir only takes an empty folder, so the contents go first, through the open descriptor.
  if (Status removed = RemoveContents(dir.get(), path_, 0); !removed) return removed;
  dir.reset();
  if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) return ErrnoError("removing", path_, errno);
  return {};
}

Result<PreparedLogs> PrepareLogFolder(const std::string& name, const std::vector<LogSource>& sources,
                                      vesk::shared::VESKLog& log, const CopyLimits& limits) {
  // The name is used as a single component below the temporary folder, so it must not be able to
  // point elsewhere.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Error{"unusable archive name " + Printable(name)};
  }
  auto temp = TempFolder::create();
  if (!temp) return Error{temp.error()};
  // From here `prepared` owns the temporary folder, and each early return below deletes it with
  // whatever was copied so far.
  PreparedLogs prepared{std::move(*temp), name};

  Fd tempFd(::open(prepared.temp->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tempFd.valid()) return ErrnoError("opening", prepared.temp->path(), errno);
  if (::mkdirat(tempFd.get(), name.c_str(), 0700) != 0) return ErrnoError("creating", prepared.root(), errno);
  Fd root(::openat(tempFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return ErrnoError("opening", prepared.root(), errno);

  // Every source is opened before any is copied, so that one lying inside another (the default
  // diagnosis folder is inside the VESK folder) is known to the copy of the outer one.
  TreeCopier copier(log, limits);
  // Runs parallel to `sources`: entry i belongs to source i, so a source that was skipped still
  // gets an entry, with an invalid descriptor.
  std::vector<OpenedSource> folders;
  folders.reserve(sources.size());
  for (const LogSource& source : sources) {
    OpenedSource folder = OpenSource(source);
    if (!folder.fd.valid()) {
      if (folder.error == ENOENT) {
        // A program that never ran has no log folder, so this is no error.
        log.debug("No log folder at " + Printable(source.displayPath()));
      } else if (folder.error == ELOOP || folder.error == ENOTDIR) {
        log.error("Log folder skipped, a link or a file is in its place: " + Printable(folder.at));
      } else {
        // Other failures, such as a missing permission, end the whole preparation rather than
        // leave a gap nobody is told about.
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
    // Copies from the descriptor opened above, not from the path, so the folder read is the one
    // registered with the copier.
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

// `beforeClose` runs when the entries are listed but the files' data has not been read yet; an
// empty function is skipped.
Status internal::WriteLogArchive(const std::string& root, const std::string& target,
                                 const std::function<void()>& beforeClose) {
  const std::string top = LastComponent(root);
  const std::string targetName = LastComponent(target);
  // The order matters: an empty target has an empty last component, which ends the test before
  // back() is called on it.
  if (top.empty() || targetName.empty() || target.back() == '/') return Error{"no file name in " + Printable(target)};

  // Our own 0600 file beside the target. libzip writes the archive to a further temporary file
  // beside that one, with that one's mode, and renames it over it when it closes; ours is then
  // renamed over the target, so the target is never seen half written or readable by others.
  qyx::AtomicFileOptions options;
  options.mode = 0600;
  options.temp_prefix = "." + targetName + ".";
  auto staged = qyx::AtomicFile::Create(target, options);
  if (!staged) return Error{Printable(staged.error())};
  // libzip works on the path, so our descriptor is not needed; only the file's name and mode
  // matter from here.
  if (Status closed = staged->CloseDescriptor(); !closed) return Error{Printable(closed.error())};
  const std::string& staging = staged->temp_path();

  int zipError = 0;
  // ZIP_TRUNCATE makes libzip start an empty archive instead of reading the staged file's content
  // as one.
  zip_t* archive = zip_open(staging.c_str(), ZIP_TRUNCATE, &zipError);
  if (archive == nullptr) {
    // Without an archive there is no handle to ask for the message, so it is built from the error
    // code.
    zip_error_t error;
    zip_error_init_with_code(&error, zipError);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error{Printable(target) + ": " + text};
  }
  if (Status added = AddFolderToArchive(archive, root, top + "/", 0); !added) {
    // Drops the archive and its sources without writing anything.
    zip_discard(archive);
    return Error{Printable(target) + ": " + added.error()};
  }
  if (beforeClose) beforeClose();
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open: the message is copied out first, because
    // zip_discard frees it.
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return Error{Printable(target) + ": " + text};
  }

  // Reached only once the archive is fully written; until then an existing target keeps its old
  // content.
  if (Status committed = staged->Commit(); !committed) return Error{Printable(committed.error())};
  return {};
}

}  // namespace fdui
