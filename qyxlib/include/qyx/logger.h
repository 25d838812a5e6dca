#pragma once
// Process-wide levelled logger. Until InitLogger/InitLoggerWithWriter runs, events go to standard
// error as one JSON object a line; afterwards in the console form
//   2025-02-20T16:13:05+08:00 INF qyx-service/main.cpp:12 > message
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qyx/result.h"

namespace qyx::log {

enum class Level : int8_t { Trace = -1, Debug = 0, Info, Warn, Error, Fatal, Panic, NoLevel, Disabled };

// Where log lines go besides standard error. Write returns false when the line could not be written.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(std::string_view line) = 0;
};

// A log file never grows past this: before a line would take it over, the file becomes
// "<path>.1" (replacing the one before) and a new file is started. So at most two files remain.
inline constexpr uint64_t kMaxLogFileBytes = 16 * 1024 * 1024;

// Appends to a file created with mode 0644, rotated at max_bytes as above.
Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path, uint64_t max_bytes = kMaxLogFileBytes);

// Lines are written off the caller's thread: each event is handed to one writer thread through a
// queue of at most kQueueLines lines, and written there in the order it was handed over (to
// standard error, then to the sink). When the queue is full the caller waits up to
// kQueueFullWait for room; a line that still finds no room is dropped, never reordered, and the
// writer reports how many were dropped on standard error
//   "log: <n> lines dropped (queue full)".
// A fatal event, Flush and the end of the process (exit, or unloading the
// library) first write every line handed over before; the thread is joined then, and it ends
// by itself after half a second without lines. Lines logged from inside a sink, or after the
// writer has stopped at the end of the process, are written at once on the caller's thread. In
// a child made by fork the parent's queue is gone and a new writer starts on the first line.
inline constexpr size_t kQueueLines = 4096;
inline constexpr int kQueueFullWaitMs = 50;

// Waits until every line handed over before the call has been written.
void Flush();

// A message may carry outside text (a device's name, a request's value, a frame of another
// program), so every logger of the suite writes it through these two, and one message stays one
// line whatever it holds.
//
// The message as a line shows it: line feed, carriage return and tab as \n, \r and \t, the other
// C0 controls and DEL as \xHH, the C1 controls and the line and paragraph separators (U+0080 to
// U+009F, U+2028, U+2029) as \uHHHH. Everything else, bytes that are not UTF-8 included, is kept.
std::string EscapeMessage(std::string_view message);
// A message is cut after this many bytes (at a character's start) and ends in
// "...(<n> bytes in all)", so no outside value fills the log.
inline constexpr size_t kMaxMessageBytes = 16 * 1024;
// An outside value put into a message: at most max_bytes of it, cut in the same form. For
// values that may be long (a name another program chose, a frame of a peer).
inline constexpr size_t kMaxValueBytes = 256;
std::string CapValue(std::string_view value, size_t max_bytes = kMaxValueBytes);

// Hands a job that formats and writes one line of another logger (the desktop applications') to
// the same writer thread, behind every line handed over before, under the same bound and rules:
// so a process keeps one log writer whichever loggers it holds.
void WriteLater(std::function<void()> write_line);

// Cheap test whether an event of this level is written now, so callers can skip building a
// message (a hex dump) that would be dropped.
bool Enabled(Level level);

void SetGlobalLevel(Level level);
Level GlobalLevel();

void InitLogger();
void InitLoggerWithWriter(std::shared_ptr<Sink> sink);

// Writes one event. A Fatal event ends the process with exit status 1 after writing.
void Write(Level level, const char* file, int line, std::string_view message);
void Logf(Level level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The time form of every line: local time at whole seconds with its UTC offset, "Z" for zero
// (2025-02-20T16:13:05+08:00).
std::string FormatTime(std::time_t t);

}  // namespace qyx::log

#define QLOG_TRACE(...) ::qyx::log::Logf(::qyx::log::Level::Trace, __FILE__, __LINE__, __VA_ARGS__)
#define QLOG_DEBUG(...) ::qyx::log::Logf(::qyx::log::Level::Debug, __FILE__, __LINE__, __VA_ARGS__)
#define QLOG_INFO(...) ::qyx::log::Logf(::qyx::log::Level::Info, __FILE__, __LINE__, __VA_ARGS__)
#define QLOG_WARN(...) ::qyx::log::Logf(::qyx::log::Level::Warn, __FILE__, __LINE__, __VA_ARGS__)
#define QLOG_ERROR(...) ::qyx::log::Logf(::qyx::log::Level::Error, __FILE__, __LINE__, __VA_ARGS__)
#define QLOG_FATAL(...) ::qyx::log::Logf(::qyx::log::Level::Fatal, __FILE__, __LINE__, __VA_ARGS__)
