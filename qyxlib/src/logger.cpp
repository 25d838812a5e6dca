#include "qyx/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::log {
namespace {

struct LevelName {
  Level level;
  const char* word;  // console form
  const char* name;  // JSON form
};
constexpr LevelName kLevelNames[] = {
    {Level::Trace, "TRC", "trace"}, {Level::Debug, "DBG", "debug"}, {Level::Info, "INF", "info"},
    {Level::Warn, "WRN", "warn"},   {Level::Error, "ERR", "error"}, {Level::Fatal, "FTL", "fatal"},
    {Level::Panic, "PNC", "panic"},
};

const LevelName* FindLevel(Level level) {
  for (const auto& l : kLevelNames) {
    if (l.level == level) return &l;
  }
  return nullptr;
}

// Writes all of line to fd; false on any failure (errno kept).
bool WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ReportWriteFailure(const char* where) {
  char buf[160];
  int n = std::snprintf(buf, sizeof buf, "log: could not write event to %s: %s\n", where, std::strerror(errno));
  if (n > 0) (void)WriteAll(STDERR_FILENO, std::string_view(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)));
}

// Lexical relative path from base to target, both absolute and clean enough; empty when impossible.
std::string RelativePath(std::string_view base, std::string_view target) {
  if (base.empty() || target.empty() || base[0] != '/' || target[0] != '/') return {};
  auto split = [](std::string_view p) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view part = p.substr(i, j - i);
      if (!part.empty() && part != ".") parts.push_back(part);
      i = j + 1;
    }
    return parts;
  };
  auto b = split(base);
  auto t = split(target);
  for (auto parts : {&b, &t}) {
    for (auto p : *parts) {
      if (p == "..") return {};  // not resolvable without the file system
    }
  }
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? "." : out;
}

std::string CallerText(const char* file, int line) {
  if (!file || !*file) return {};
  std::string path = file;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) {
    std::string rel = RelativePath(cwd, path);
    if (!rel.empty()) path = std::move(rel);
  }
  return path + ":" + std::to_string(line);
}

class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  bool Write(std::string_view line) override { return WriteAll(fd_, line); }

 private:
  int fd_;
};

// One logger: where the lines go and in which form. Immutable once published.
struct Logger {
  bool console = false;           // false: the JSON form used before set-up
  std::shared_ptr<Sink> sink;     // besides standard error; may be null
  std::mutex line_mutex;          // keeps each line whole across both outputs
};

std::atomic<int> g_level{static_cast<int>(Level::Debug)};

std::mutex g_logger_mutex;  // guards g_logger only; never held while writing
std::shared_ptr<Logger>& CurrentLogger() {
  static std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  return logger;
}

std::shared_ptr<Logger> AcquireLogger() {
  std::lock_guard<std::mutex> lock(g_logger_mutex);
  return CurrentLogger();
}

void Publish(std::shared_ptr<Logger> next) {
  std::shared_ptr<Logger> previous;
  {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    previous = std::exchange(CurrentLogger(), std::move(next));
  }
  // previous (and its sink) dies here or with the last writer still holding it.
}

std::string JsonText(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FormatLine(const Logger& logger, Level level, const char* file, int line, std::string_view message) {
  const LevelName* ln = FindLevel(level);
  std::string time = FormatTime(std::time(nullptr));
  std::string out;
  if (!logger.console) {
    out = "{";
    if (ln) out += "\"level\":\"" + std::string(ln->name) + "\",";
    out += "\"time\":\"" + time + "\",\"message\":" + JsonText(message) + "}\n";
    return out;
  }
  auto append = [&out](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
  };
  append(time);
  append(ln ? ln->word : "???");
  std::string caller = CallerText(file, line);
  if (!caller.empty()) append(caller + " >");
  append(message);
  out += '\n';
  return out;
}

// Standard streams are flushed, but no exit handlers run: other threads may still be using
// the objects those handlers would destroy.
[[noreturn]] void EndProcess() {
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

std::string FormatTime(std::time_t t) {
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return {};
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)::fchmod(fd, 0644);  // the documented mode, whatever the umask
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  return std::shared_ptr<Sink>(std::make_shared<FileSink>(fd));
}

void SetGlobalLevel(Level level) { g_level.store(static_cast<int>(level)); }

Level GlobalLevel() { return static_cast<Level>(g_level.load()); }

void InitLogger() {
  auto next = std::make_shared<Logger>();
  next->console = true;
  Publish(std::move(next));
}

void InitLoggerWithWriter(std::shared_ptr<Sink> sink) {
  auto next = std::make_shared<Logger>();
  next->console = true;
  next->sink = std::move(sink);
  Publish(std::move(next));
}

void Write(Level level, const char* file, int line, std::string_view message) {
  bool enabled = level != Level::Disabled && static_cast<int>(level) >= g_level.load() &&
                 GlobalLevel() != Level::Disabled;
  if (enabled) {
    std::shared_ptr<Logger> logger = AcquireLogger();
    std::string text = FormatLine(*logger, level, file, line, message);
    std::lock_guard<std::mutex> lock(logger->line_mutex);
    // Each output is tried on its own: a broken standard error must not cost the file its line.
    if (!WriteAll(STDERR_FILENO, text)) ReportWriteFailure("standard error");
    if (logger->sink && !logger->sink->Write(text)) ReportWriteFailure("log file");
  }
  if (level == Level::Fatal) EndProcess();
}

void Logf(Level level, const char* file, int line, const char* format, ...) {
  bool enabled = level != Level::Disabled && static_cast<int>(level) >= g_level.load();
  if (!enabled) {
    if (level == Level::Fatal) EndProcess();
    return;
  }
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (n > 0) {
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(n));
  }
  va_end(args);
  Write(level, file, line, message);
}

}  // namespace qyx::log
