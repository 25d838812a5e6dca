#pragma once
// Writing a whole text to a file descriptor, across short writes and interruptions: the one loop
// of its kind.
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qyx {

// Writes all of data to fd; false on any failure (errno kept). A write that takes nothing counts
// as a failure (EIO) rather than a reason to try again for ever.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace qyx
