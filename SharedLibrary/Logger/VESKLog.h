#pragma once
// VESKLog: the desktop applications' logger. One text line per message:
//   2024-06-03T14:05:09+02:00 INF main.cpp:52 [Category] message
// written to standard output or, while diagnostic logging is on, appended to
// $XDG_DATA_HOME/Ferrodock Zidi/<application id>.log through the support library's file sink, so
// it is kept under the same bound as the service's log (qyx::log::kMaxLogFileBytes, then one
// older file "<application id>.log.1"). Logging starts on the file when config.json
// holds the integer 6 under the enablelog key, and every logger follows the distributed
// notifications "com.vesk.qyx.event.setting.log.enable" / ".disable".
//
// The message is written as qyx::log::EscapeMessage shows it, cut as the support library's logger
// cuts it (qyx::log::kMaxMessageBytes), so outside text never starts a line of its own.
//
// Calls do not wait for the write: lines go to the process's one log writer (the support
// library's, qyx::log::WriteLater: bounded, joined at exit, restarted after fork), so the lines of
// one thread keep their call order. Each line goes to the writer in force when log() was called.
// When the writer's queue is full a call waits briefly for room, then the line is dropped and
// counted on standard error.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "SharedLibrary/NotificationNames.h"
#include "platform/notify/notify.h"

namespace qyx::log {
class Sink;
}

namespace vesk::shared {

enum class LogLevel { debug = 0, info = 1, error = 2 };

// "DBG", "INF" or "ERR".
std::string_view LogLevelTag(LogLevel level);

inline constexpr const char* kLogEnableNotification = eventSettingLogEnable.data();
inline constexpr const char* kLogDisableNotification = eventSettingLogDisable.data();
inline constexpr const char* kLogFolderName = "Ferrodock Zidi";

// A line sink. write() gets one finished line ending in "\n"; a sink serialises its own writes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(const std::string& line) = 0;
};

// Standard output through stdio (no flush of its own).
class StdOutputStream final : public Writer {
 public:
  static std::shared_ptr<Writer> instance();
  void write(const std::string& line) override;

 private:
  std::mutex mutex_;
};

// The application's log file, opened for appending (created 0644, folder created when missing)
// and never closed while the process runs; rotated as the support library's file sink rotates.
class FileHandlerOutputStream final : public Writer {
 public:
  // The process-wide file writer, opened on first success. When the file cannot be opened (no
  // data folder, no or an unusable application id, a failed open) the standard output writer is
  // given instead and the open is tried again on the next call.
  static std::shared_ptr<Writer> instance();

  // Opens `path` for appending, creating its folder and the file (0644) when missing; the file
  // is rotated before it would pass `maxBytes` (the service log's bound by default).
  static std::shared_ptr<FileHandlerOutputStream> open(const std::string& path);
  static std::shared_ptr<FileHandlerOutputStream> open(const std::string& path, std::uint64_t maxBytes);

  void write(const std::string& line) override;

 private:
  explicit FileHandlerOutputStream(std::shared_ptr<qyx::log::Sink> sink) : sink_(std::move(sink)) {}
  std::shared_ptr<qyx::log::Sink> sink_;  // serialises its own writes
};

// The application id that names the log file ("com.vesk.fdgearmac", "com.vesk.fdgearmac.ui").
// Set it at start, before the first logger is made. It must match [A-Za-z0-9._-]{1,64} and not be
// "." or ".."; otherwise (or when unset) the log stays on standard output.
void SetApplicationIdentifier(std::string id);
std::string ApplicationIdentifier();
// $XDG_DATA_HOME/Ferrodock Zidi/<application id>.log, or nothing when it cannot be composed.
std::optional<std::string> LogFilePath();

// Prefix of one line: time stamp (yyyy-MM-dd'T'HH:mm:ssXXX in local time, offset "Z" when zero),
// tag, "<file name>:<line>" (left out when `file` holds no name), "[category]" when set.
std::string FormatLogPrefix(std::chrono::system_clock::time_point when, LogLevel level,
                            std::string_view file, unsigned line,
                            const std::optional<std::string>& category);
// The time-stamp part alone.
std::string FormatLogTimestamp(std::chrono::system_clock::time_point when);

// The process-wide distributed notification centre on the session bus, made on first use;
// nullptr when there is no session bus (the loggers then only follow config.json).
platform::notify::Center* DefaultDistributedCenter();

class VESKLog {
 public:
  // What a logger is built from. The defaults are the real ones; tests hand in their own.
  struct Environment {
    std::function<std::shared_ptr<Writer>()> standardOutput = &StdOutputStream::instance;
    std::function<std::shared_ptr<Writer>()> file = &FileHandlerOutputStream::instance;
    // Whether config.json asks for logging to the file (enablelog holds the integer 6).
    std::function<bool()> fileLoggingConfigured = &VESKLog::fileLoggingConfigured;
    std::function<platform::notify::Center*()> center = &DefaultDistributedCenter;
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    // The logger that writes the enable/disable marker lines (VESKLog::shared when unset).
    std::function<VESKLog*()> markerLogger;
  };

  // The process-wide logger without a category; made once, never destroyed.
  static VESKLog& shared();

  VESKLog();
  explicit VESKLog(std::string category);
  VESKLog(std::optional<std::string> category, Environment environment);
  ~VESKLog();
  VESKLog(const VESKLog&) = delete;
  VESKLog& operator=(const VESKLog&) = delete;

  // Returns at once (unless the queue is full); the line is written later by the log writer. debug, info and error take
  // the caller's file and line by default.
  void log(LogLevel level, std::string message, const char* file, unsigned line);
  void debug(std::string message, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());
  void info(std::string message, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());
  void error(std::string message, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

  // Observers of the two log-switch notifications.
  void enableLogToFile();
  void disableLogToFile();

  const std::optional<std::string>& category() const { return category_; }

  // Blocks until every line queued before the call has been written (tests, orderly exit).
  static void flush();

  // config.json's enablelog key holds the integer 6.
  static bool fileLoggingConfigured();

  // The writer a line logged now goes to. A switch by the observers is done once this returns
  // the new writer (the marker line is handed over before a disable switches).
  std::shared_ptr<Writer> currentWriter();

 private:
  VESKLog(std::optional<std::string> category, Environment environment, bool isShared);
  VESKLog* markerLogger();
  void setWriter(std::shared_ptr<Writer> writer);

  Environment environment_;
  std::optional<std::string> category_;
  std::mutex writerMutex_;
  std::shared_ptr<Writer> writer_;
  platform::notify::Observer enableObserver_;
  platform::notify::Observer disableObserver_;
};

}  // namespace vesk::shared

// Helpers with the caller's file and line.
#define VESK_LOG_DEBUG(logger, message) (logger).log(::vesk::shared::LogLevel::debug, (message), __FILE__, __LINE__)
#define VESK_LOG_INFO(logger, message) (logger).log(::vesk::shared::LogLevel::info, (message), __FILE__, __LINE__)
#define VESK_LOG_ERROR(logger, message) (logger).log(::vesk::shared::LogLevel::error, (message), __FILE__, __LINE__)
