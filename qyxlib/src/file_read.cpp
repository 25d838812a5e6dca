/*
 * Reads a whole regular file into a string under a size bound. Both public functions go through
 * Read: one lets the caller choose between refusing and truncating a longer file, the other
 * refuses it and also demands a given owner. Type and owner are checked on the open descriptor, so
 * a path swapped afterwards cannot change what was checked.
 */
#include "qyx/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace qyx {

namespace {

Result<std::string> Read(const std::string& path, std::size_t max_bytes, Oversize oversize,
                         std::optional<uid_t> owner) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type could be
  // checked. Links are refused only when an owner is demanded.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (owner ? O_NOFOLLOW : 0));
  if (fd < 0) return Error{std::strerror(errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error{std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
  if (owner && st.st_uid != *owner) return Error{"owned by another user"};
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (oversize == Oversize::kRefuse && st.st_size > 0 && static_cast<std::size_t>(st.st_size) > max_bytes) {
    return Error{too_large};
  }
  // The size fstat gives is a hint only: /proc files report 0 and a file may grow meanwhile. One
  // byte over the bound is read, to tell a file of exactly max_bytes from a longer one.
  std::string text;
  // A 100-byte file gets a 101-byte buffer, so the read that finds the end needs no growth; a
  // reported size of 0 starts at 4096.
  text.resize(std::min<std::size_t>(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096,
                                    max_bytes + 1));
  std::size_t used = 0;
  while (used <= max_bytes) {
    if (used == text.size()) text.resize(std::min(max_bytes + 1, text.size() * 2));
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // With max_bytes 10, used stops at 11 at most: that 11th byte means refusal, or is cut off when
  // truncating.
  if (used > max_bytes) {
    if (oversize == Oversize::kRefuse) return Error{too_large};
    used = max_bytes;
  }
  text.resize(used);
  return text;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes, Oversize oversize) {
  return Read(path, max_bytes, oversize, std::nullopt);
}

Result<std::string> ReadOwnRegularFile(const std::string& path, std::size_t max_bytes, uid_t owner) {
  return Read(path, max_bytes, Oversize::kRefuse, owner);
}

}  // namespace qyx
