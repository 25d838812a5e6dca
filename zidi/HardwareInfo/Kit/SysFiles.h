#pragma once
// Reading the small text files of /proc and /sys under a root folder, and writing the few sysfs
// files the SMC client controls. No reader ever writes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyx/result.h"

namespace zidi {

// Files of /proc and /sys are small; anything longer than this is cut (a hostile fixture or a
// file that is not what its name says cannot make a reader hold much memory).
inline constexpr std::size_t kMaxSysFileBytes = 1 << 20;

// The whole file, at most kMaxSysFileBytes; an error text (strerror, or "not a regular file") when
// it cannot be read. Opened non-blocking: a FIFO under a fixture root is refused, never waited on.
qyx::Result<std::string> ReadSysFile(const std::filesystem::path& path);
// The file's text with blanks and line breaks trimmed from both ends, or none.
std::optional<std::string> ReadSysText(const std::filesystem::path& path);
// The file as one decimal or 0x-hexadecimal integer, or none.
std::optional<std::int64_t> ReadSysInteger(const std::filesystem::path& path);

// Writes text to an existing sysfs file (opened non-blocking, never created): 0, or the errno of
// the open or the write (a value or a user the kernel refuses).
int WriteSysFile(const std::filesystem::path& path, std::string_view text);

// `relative` joined under `root` ("/proc/stat" under "/tmp/x" is "/tmp/x/proc/stat").
std::filesystem::path UnderRoot(const std::filesystem::path& root, std::string_view relative);

std::string Trimmed(std::string_view text);
std::optional<std::int64_t> ParseInteger(std::string_view text);
std::vector<std::string> SplitWhitespace(std::string_view text);
// Names of the entries of a folder (sorted by natural number order: card2 before card10), or
// none when it cannot be listed.
std::vector<std::string> ListFolder(const std::filesystem::path& folder);
// A CPU list such as "0-3,8,10-11"; none when malformed. At most 4096 entries.
std::optional<std::vector<int>> ParseCpuList(std::string_view text);

}  // namespace zidi
