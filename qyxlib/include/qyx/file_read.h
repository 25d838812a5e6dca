#pragma once
// Reading a file at a path that someone else can choose or replace (config.json, profile files,
// the hardware readers' fixture roots). The open never blocks, so a FIFO or a device node put in
// the file's place cannot hang the reader; only a regular file is read, and never more than a
// bound.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "qyx/result.h"

namespace qyx {

// What a file longer than the bound gives.
enum class Oversize {
  kRefuse,  // an error
  kCut,     // its first max_bytes bytes
};

// The content of the regular file at path, read to its end (files of /proc report no size and are
// read all the same). The file is opened with O_NONBLOCK | O_CLOEXEC | O_NOCTTY and checked with
// fstat before anything is read. The error text is the reason alone, for the caller to put after
// its own words: strerror's text ("No such file or directory"), "not a regular file" or
// "larger than N bytes".
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes,
                                    Oversize oversize = Oversize::kRefuse);

// As ReadRegularFile (a longer file refused), for a record that only `owner` may have written: a
// final symbolic link is not followed (strerror's "Too many levels of symbolic links") and a file
// of another owner is refused ("owned by another user").
Result<std::string> ReadOwnRegularFile(const std::string& path, std::size_t max_bytes, uid_t owner);

}  // namespace qyx
