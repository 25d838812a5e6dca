/*
 * Reads small kernel text files and turns them into trimmed texts, integers, word lists and CPU
 * lists, and writes single values back. The readers build on each other: ReadSysInteger parses
 * what ReadSysText trims from what ReadSysFile loads. Failures come back as none or an errno
 * value, with no exception for an unreadable file. UnderRoot builds the paths, which lets the same
 * code run against a copy of the tree in another folder.
 */
#include "zidi/HardwareInfo/Kit/SysFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <tuple>

#include "qyx/file_read.h"

namespace zidi {

qyx::Result<std::string> ReadSysFile(const std::filesystem::path& path) {
  return qyx::ReadRegularFile(path.string(), kMaxSysFileBytes, qyx::Oversize::kCut);
}

int WriteSysFile(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  int status = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved at once, since the close below may change it.
    status = errno;
  } else if (!S_ISREG(st.st_mode)) {
    status = EINVAL;
  } else {
    // A sysfs file takes the whole value in one write; a short write is a refusal.
    ssize_t written;
    // Repeats only when a signal interrupted the call before it wrote anything.
    do {
      written = ::write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
      status = errno;
    } else if (static_cast<std::size_t>(written) != text.size()) {
      status = EIO;
    }
  }
  ::close(fd);
  return status;
}

std::optional<std::string> ReadSysText(const std::filesystem::path& path) {
  auto text = ReadSysFile(path);
  if (!text) return std::nullopt;
  return Trimmed(*text);
}

std::optional<std::int64_t> ReadSysInteger(const std::filesystem::path& path) {
  auto text = ReadSysText(path);
  if (!text) return std::nullopt;
  return ParseInteger(*text);
}

std::filesystem::path UnderRoot(const std::filesystem::path& root, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // The leading slashes must be gone by now: joining an absolute path would drop root and reach
  // the real system file.
  return root / std::filesystem::path(std::string(relative));
}

std::string Trimmed(std::string_view text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  int base = 10;
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // A bare "0x" is too short for the prefix, stays decimal and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // The sign was taken off above, and from_chars accepts a minus itself, so "--5" and "0x-5" have
  // to be refused here.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "-0x10" arrives as 16 and leaves as -16. The value was parsed without a sign, so negating it
  // cannot overflow.
  return negative ? -value : value;
}

std::vector<std::string> SplitWhitespace(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) parts.emplace_back(text.substr(start, i - start));
  }
  return parts;
}

std::vector<std::string> ListFolder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Natural order: the same prefix, then the trailing number by value.
  auto split = [](const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    std::string number = name.substr(digits);
    // Comparing the digit count before the digits orders by value without converting: card2 gives
    // ("card", 1, "2") and sorts before card10 with ("card", 2, "10"). Long numbers cannot
    // overflow.
    return std::make_tuple(name.substr(0, digits), number.size(), number);
  };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return split(a) < split(b); });
  return names;
}

// Blank text is a valid empty list, not none. "0-3,8" gives 0, 1, 2, 3, 8, in the order written; a
// single number counts as a range of one.
std::optional<std::vector<int>> ParseCpuList(std::string_view text) {
  std::vector<int> cpus;
  std::string trimmed = Trimmed(text);
  if (trimmed.empty()) return cpus;
  std::string_view rest(trimmed);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto dash = item.find('-');
    auto first = ParseInteger(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : ParseInteger(item.substr(dash + 1));
    if (!first || !last || *first < 0 || *last < *first || *last >= 4096) return std::nullopt;
    // Checked before the range is added, so overlapping ranges cannot grow the list past the limit
    // either.
    if (cpus.size() + static_cast<std::size_t>(*last - *first + 1) > 4096) return std::nullopt;
    for (auto cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

}  // namespace zidi
