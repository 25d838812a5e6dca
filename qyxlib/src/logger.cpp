#include "qyx/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qyx/thread_name.h"
#include "qyx/write_all.h"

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

// The build gives source paths relative to the source tree (-ffile-prefix-map), which no working
// directory changes; an absolute one is made relative to the working directory the logger was set
// up in, so no line asks the system for it.
std::string CallerText(const char* file, int line, const std::string& working_dir) {
  if (!file || !*file) return {};
  std::string path = file;
  if (path.front() == '/') {
    std::string rel = RelativePath(working_dir, path);
    if (!rel.empty()) path = std::move(rel);
  }
  return path + ":" + std::to_string(line);
}

std::string WorkingDirectory() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

// Appends to path; before a line would take the file past max_bytes, the file is renamed to
// "<path>.1" and a new one started, so the log keeps at most two files.
class FileSink final : public Sink {
 public:
  FileSink(std::string path, int fd, uint64_t size, uint64_t max_bytes)
      : path_(std::move(path)), fd_(fd), size_(size), max_bytes_(max_bytes) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  bool Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size_ > 0 && size_ + line.size() > max_bytes_) Rotate();
    if (fd_ < 0) return false;
    bool ok = WriteAll(fd_, line);
    size_ += line.size();
    return ok;
  }

 private:
  void Rotate() {
    const std::string old = path_ + ".1";
    if (::rename(path_.c_str(), old.c_str()) != 0) return;  // keep appending rather than lose lines
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the renamed file takes the lines until a new one can be made
    (void)::fchmod(fd, 0644);
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
  }

  std::mutex mutex_;
  const std::string path_;
  int fd_;
  uint64_t size_;
  const uint64_t max_bytes_;
};

// One logger: where the lines go and in which form. Immutable once published.
struct Logger {
  bool console = false;           // false: the JSON form used before set-up
  std::shared_ptr<Sink> sink;     // besides standard error; may be null
  std::string working_dir;        // at set-up, for callers named by absolute paths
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

std::string JsonText(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FormatLine(const Logger& logger, Level level, const char* file, int line, std::time_t when,
                       std::string_view message) {
  const LevelName* ln = FindLevel(level);
  std::string time = FormatTime(when);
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
  std::string caller = CallerText(file, line, logger.working_dir);
  if (!caller.empty()) append(caller + " >");
  append(EscapeMessage(message));
  out += '\n';
  return out;
}

// Writes one formatted event to both outputs, each tried on its own: a broken standard error
// must not cost the file its line.
void WriteOut(Logger& logger, Level level, const char* file, int line, std::time_t when, std::string_view message) {
  std::string text = FormatLine(logger, level, file, line, when, message);
  std::lock_guard<std::mutex> lock(logger.line_mutex);
  if (!WriteAll(STDERR_FILENO, text)) ReportWriteFailure("standard error");
  if (logger.sink && !logger.sink->Write(text)) ReportWriteFailure("log file");
}

// The one writer thread of the process and its bounded queue of jobs, each of which formats and
// writes one line (of this logger or of another one handed over through WriteLater). Never
// destroyed, so that it outlives every object that may log while being destroyed; the thread
// itself is stopped by StopAtExit below. It lives in static storage and its queue holds no memory
// when empty, so a library holding this code leaves no heap block behind when it is unloaded.
class Writer {
 public:
  using Job = std::function<void()>;
  static constexpr int kIdleMs = 500;

  static Writer& Get() {
    static Writer* writer = [] {
      alignas(Writer) static unsigned char storage[sizeof(Writer)];
      auto* w = new (storage) Writer();
      made_.store(true);
      ::pthread_atfork([] { Get().BeforeFork(); }, [] { Get().mutex_.unlock(); }, [] { Get().AfterForkInChild(); });
      return w;
    }();
    return *writer;
  }

  // Whether Get has made the writer (a process that never logged has none to stop).
  static bool Made() { return made_.load(); }

  void Submit(Job job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_ || std::this_thread::get_id() == thread_id_) {
      lock.unlock();
      job();
      return;
    }
    if (!started_) Start();
    if (queue_.size() >= kQueueLines &&
        !space_.wait_for(lock, std::chrono::milliseconds(kQueueFullWaitMs), [this] { return queue_.size() < kQueueLines || stopped_; })) {
      ++dropped_;
      return;
    }
    if (stopped_) {  // stopped while this caller waited for room
      lock.unlock();
      job();
      return;
    }
    queue_.push_back(std::move(job));
    ++handed_;
    work_.notify_one();
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_ || std::this_thread::get_id() == thread_id_) return;
    const uint64_t target = handed_;
    done_.wait(lock, [this, target] { return written_ >= target || exited_; });
  }

  // Writes what is queued, then ends the thread; later lines are written on their callers' threads.
  void Stop() {
    std::optional<std::thread> thread;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      stopped_ = true;
      work_.notify_one();
      space_.notify_all();
      if (thread_ && std::this_thread::get_id() == thread_id_) return;
      if (started_) done_.wait(lock, [this] { return exited_; });
      thread = std::move(thread_);
    }
    // Joined, not merely waited for: the thread must have left this code before a library
    // holding it is unloaded.
    if (thread && thread->joinable()) thread->join();
  }

 private:
  Writer() = default;

  // Caller holds mutex_. A thread that ended when idle has left Run's loop: joining it is brief.
  void Start() {
    if (thread_ && thread_->joinable()) thread_->join();
    started_ = true;
    exited_ = false;
    thread_.emplace([this] { Run(); });
    thread_id_ = thread_->get_id();
  }

  void Run() {
    NameThisThread("log-writer");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // An idle writer ends, so a process (or a service life) keeps no thread it does not use.
      const bool woken = work_.wait_for(lock, std::chrono::milliseconds(kIdleMs), [this] { return !queue_.empty() || stopped_; });
      if (queue_.empty() && (stopped_ || !woken)) break;
      std::list<Job> batch;
      batch.swap(queue_);
      const uint64_t dropped = std::exchange(dropped_, 0);
      space_.notify_all();
      writing_ = true;
      lock.unlock();
      for (auto& job : batch) job();
      if (dropped > 0) {
        char buf[96];
        int n = std::snprintf(buf, sizeof buf, "log: %llu lines dropped (queue full)\n", static_cast<unsigned long long>(dropped));
        if (n > 0) (void)WriteAll(STDERR_FILENO, std::string_view(buf, static_cast<size_t>(n)));
      }
      batch.clear();  // the jobs' loggers (and sinks) are released off the lock
      lock.lock();
      writing_ = false;
      written_ = handed_ - queue_.size();
      done_.notify_all();
    }
    started_ = false;
    exited_ = true;
    thread_id_ = {};
    done_.notify_all();
  }

  // Holds the writer still for a fork: a batch being written finishes first, so that no sink's
  // own lock is held in the child by a thread the child does not have.
  void BeforeFork() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() != thread_id_) done_.wait(lock, [this] { return !writing_; });
    (void)lock.release();  // unlocked after the fork, in both processes
  }

  // Only the forking thread lives on in the child: the queue and the thread were the parent's.
  // The thread object names no thread here, so it is made anew without a join or a destructor
  // (destroying a joinable one would end the process); a new writer starts on demand. The
  // condition variables are made anew too: they may still count the parent's thread as a
  // waiter, and a notify in the child would then wait for that thread for ever.
  void AfterForkInChild() {
    new (&work_) std::condition_variable();
    new (&space_) std::condition_variable();
    new (&done_) std::condition_variable();
    new (&thread_) std::optional<std::thread>();
    queue_.clear();
    writing_ = false;
    started_ = false;
    exited_ = false;
    thread_id_ = {};
    handed_ = written_ = 0;
    dropped_ = 0;
    mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable work_;   // the queue has jobs, or the writer is to stop
  std::condition_variable space_;  // the queue has room
  std::condition_variable done_;   // written_ moved, or the thread ended
  std::list<Job> queue_;
  uint64_t handed_ = 0;   // jobs queued since the start
  uint64_t written_ = 0;  // of those, done
  uint64_t dropped_ = 0;  // refused for want of room, not yet reported
  bool started_ = false;
  bool stopped_ = false;
  bool exited_ = false;
  bool writing_ = false;  // the thread is writing a batch, off the lock
  std::thread::id thread_id_;
  std::optional<std::thread> thread_;
  static inline std::atomic<bool> made_{false};
};

// Constructed when the library is loaded, so it is destroyed after the objects made later: at
// exit (or when a library holding this code is unloaded) the queue is written out and the thread
// ends before its code can go away.
struct StopAtExit {
  // A writer is not made here only to be stopped (and left behind by an unloaded library).
  ~StopAtExit() {
    if (Writer::Made()) Writer::Get().Stop();
  }
} g_stop_at_exit;

void Publish(std::shared_ptr<Logger> next) {
  // Lines already handed over carry the logger they were handed to and are written there.
  std::shared_ptr<Logger> previous;
  {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    previous = std::exchange(CurrentLogger(), std::move(next));
  }
  // previous (and its sink) dies here or with the last queued event still holding it.
}

bool LevelEnabled(Level level) {
  return level != Level::Disabled && static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

// Standard streams are flushed, but no exit handlers run: other threads may still be using
// the objects those handlers would destroy.
[[noreturn]] void EndProcess() {
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

std::string EscapeMessage(std::string_view message) {
  auto byte = [message](size_t i) { return static_cast<unsigned char>(message[i]); };
  // Lead bytes of the characters above U+007F that are escaped: C2 (U+0080 to U+009F) and E2
  // (U+2028, U+2029).
  auto maybe_escaped = [](unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2; };
  size_t first = 0;
  while (first < message.size() && !maybe_escaped(byte(first))) ++first;
  if (first == message.size()) return std::string(message);

  std::string out(message.substr(0, first));
  out.reserve(message.size() + 16);
  char hex[8];
  for (size_t i = first; i < message.size(); ++i) {
    const unsigned char c = byte(i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xC2 && i + 1 < message.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
      std::snprintf(hex, sizeof hex, "\\u%04x", byte(i + 1));
      out += hex;
      i += 1;
    } else if (c == 0xE2 && i + 2 < message.size() && byte(i + 1) == 0x80 &&
               (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      out += byte(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string CapValue(std::string_view value, size_t max_bytes) {
  if (value.size() <= max_bytes) return std::string(value);
  // Back to the start of a character (at most three continuation bytes in UTF-8).
  size_t cut = max_bytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80; ++back) --cut;
  std::string out(value.substr(0, cut));
  out += "...(" + std::to_string(value.size()) + " bytes in all)";
  return out;
}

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

Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path, uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)::fchmod(fd, 0644);  // the documented mode, whatever the umask
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  struct stat st {};
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::shared_ptr<Sink>(std::make_shared<FileSink>(path, fd, size, max_bytes));
}

void SetGlobalLevel(Level level) { g_level.store(static_cast<int>(level)); }

Level GlobalLevel() { return static_cast<Level>(g_level.load()); }

bool Enabled(Level level) { return LevelEnabled(level); }

void Flush() { Writer::Get().Flush(); }

void InitLogger() {
  auto next = std::make_shared<Logger>();
  next->console = true;
  next->working_dir = WorkingDirectory();
  Publish(std::move(next));
}

void InitLoggerWithWriter(std::shared_ptr<Sink> sink) {
  auto next = std::make_shared<Logger>();
  next->console = true;
  next->working_dir = WorkingDirectory();
  next->sink = std::move(sink);
  Publish(std::move(next));
}

void WriteLater(std::function<void()> write_line) { Writer::Get().Submit(std::move(write_line)); }

void Write(Level level, const char* file, int line, std::string_view message) {
  if (LevelEnabled(level)) {
    auto write = [logger = AcquireLogger(), level, caller = std::string(file ? file : ""), line,
                  when = std::time(nullptr), text = CapValue(message, kMaxMessageBytes)] {
      WriteOut(*logger, level, caller.c_str(), line, when, text);
    };
    if (level == Level::Fatal) {
      // Everything before it first, then the last line on this thread.
      Writer::Get().Flush();
      write();
    } else {
      Writer::Get().Submit(std::move(write));
    }
  }
  if (level == Level::Fatal) {
    Writer::Get().Flush();
    EndProcess();
  }
}

void Logf(Level level, const char* file, int line, const char* format, ...) {
  if (!LevelEnabled(level)) {
    if (level == Level::Fatal) {
      Writer::Get().Flush();
      EndProcess();
    }
    return;
  }
  // Formatted once into a buffer on the stack; only a longer message is formatted again, at its size.
  char buf[1024];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  std::string message;
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    message.assign(buf, static_cast<size_t>(n));
  } else if (n > 0) {
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(n));
  }
  va_end(args);
  Write(level, file, line, message);
}

}  // namespace qyx::log
