/*
 * Takes a message with its time and destination on the calling thread and leaves formatting and
 * writing to the process's log writer. A logger picks standard output or the application's file
 * when it is built, and changes over when one of two notifications arrives. Lines already queued
 * keep the destination they were given. The file's path is composed from the application id and
 * the data folder, so the id has to be set before the file is first opened; until an open
 * succeeds, standard output stands in.
 */
#include "SharedLibrary/Logger/VESKLog.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "SharedLibrary/VESKConfig.h"
#include "qyx/config.h"
#include "qyx/logger.h"

namespace vesk::shared {

namespace {

constexpr const char* kEnableLogKey = "hkey_local_machine\\software\\vesk\\ferrodock diagnosis\\enablelog";

// One line waiting for the process's log writer (qyx::log::WriteLater). The time is taken when
// log() is called; the line is formatted on the writer thread.
struct Job {
  std::shared_ptr<Writer> writer;
  std::chrono::system_clock::time_point when;
  LogLevel level = LogLevel::debug;
  std::string file;
  unsigned line = 0;
  std::optional<std::string> category;
  std::string message;
};

bool UsableApplicationId(const std::string& id) {
  // The id becomes a file name. With no slash among the accepted characters, it stays a single
  // name inside the log folder.
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Allocated and never freed, like the other statics made with new here, so loggers can still use
// it while static objects are being destroyed at exit.
std::mutex& IdentityMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::string& IdentityStore() {
  static std::string* id = new std::string();
  return *id;
}

}  // namespace

std::string_view LogLevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DBG";
    case LogLevel::info:
      return "INF";
    case LogLevel::error:
      return "ERR";
  }
  return "DBG";
}

// ---- writers ----

std::shared_ptr<Writer> StdOutputStream::instance() {
  static auto* writer = new std::shared_ptr<Writer>(std::make_shared<StdOutputStream>());
  return *writer;
}

void StdOutputStream::write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::shared_ptr<FileHandlerOutputStream> FileHandlerOutputStream::open(const std::string& path) {
  return open(path, qyx::log::kMaxLogFileBytes);
}

std::shared_ptr<FileHandlerOutputStream> FileHandlerOutputStream::open(const std::string& path,
                                                                       std::uint64_t maxBytes) {
  std::error_code ec;
  std::filesystem::path file(path);
  if (file.has_parent_path() && !std::filesystem::is_directory(file.parent_path(), ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);  // a failure shows at open
  }
  auto sink = qyx::log::OpenFileSink(path, maxBytes);
  if (!sink.ok()) return nullptr;
  return std::shared_ptr<FileHandlerOutputStream>(new FileHandlerOutputStream(std::move(sink).value()));
}

// The lock is held across the open, so two threads cannot both open the file. The path is composed
// again on each call until an open succeeds; after that the same stream is returned and a changed
// id has no effect.
std::shared_ptr<Writer> FileHandlerOutputStream::instance() {
  static std::mutex* mutex = new std::mutex();
  static std::shared_ptr<Writer>* opened = new std::shared_ptr<Writer>();
  std::lock_guard<std::mutex> lock(*mutex);
  if (*opened) return *opened;
  if (auto path = LogFilePath()) {
    if (auto stream = open(*path)) {
      *opened = stream;
      return *opened;
    }
  }
  return StdOutputStream::instance();
}

void FileHandlerOutputStream::write(const std::string& line) {
  if (line.empty()) return;
  (void)sink_->Write(line);  // write errors are not reported
}

void SetApplicationIdentifier(std::string id) {
  std::lock_guard<std::mutex> lock(IdentityMutex());
  IdentityStore() = std::move(id);
}

std::string ApplicationIdentifier() {
  std::lock_guard<std::mutex> lock(IdentityMutex());
  return IdentityStore();
}

std::optional<std::string> LogFilePath() {
  std::string id = ApplicationIdentifier();
  if (!UsableApplicationId(id)) return std::nullopt;
  auto folder = qyx::config::GetApplicationSupportPath(kLogFolderName);
  if (!folder) return std::nullopt;
  return folder.value() + "/" + id + ".log";
}

// ---- line form ----

std::string FormatLogTimestamp(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // Undoes a conversion that rounded up: if 10.7 s became 11, the stamp must still say 10.
  if (std::chrono::system_clock::from_time_t(seconds) > when) --seconds;  // round toward the past
  return qyx::log::FormatTime(seconds);
}

std::string FormatLogPrefix(std::chrono::system_clock::time_point when, LogLevel level, std::string_view file,
                            unsigned line, const std::optional<std::string>& category) {
  std::string text;
  auto add = [&text](std::string_view part) {
    if (!text.empty() && text.back() != ' ') text += ' ';
    text += part;
  };
  add(FormatLogTimestamp(when));
  add(LogLevelTag(level));

  std::string_view name;
  std::size_t start = 0;
  while (start <= file.size()) {
    std::size_t slash = file.find('/', start);
    if (slash == std::string_view::npos) slash = file.size();
    if (slash > start) name = file.substr(start, slash - start);
    start = slash + 1;
  }
  if (!name.empty()) add(std::string(name) + ":" + std::to_string(line));

  if (category) add("[" + *category + "]");
  return text;
}

// ---- distributed centre ----

platform::notify::Center* DefaultDistributedCenter() {
  // Made once. A failed creation is kept as nullptr and not tried again, unlike the log file.
  static std::unique_ptr<platform::notify::DistributedCenter> center = [] {
    auto made = platform::notify::DistributedCenter::Create();
    return made ? std::move(made).value() : nullptr;
  }();
  return center.get();
}

// ---- VESKLog ----

VESKLog& VESKLog::shared() {
  // isShared stops the constructor from calling shared() again while this static is still being
  // initialised; such recursion is undefined behaviour.
  static VESKLog* logger = new VESKLog(std::nullopt, Environment{}, /*isShared=*/true);
  return *logger;
}

VESKLog::VESKLog() : VESKLog(std::nullopt, Environment{}) {}

VESKLog::VESKLog(std::string category) : VESKLog(std::move(category), Environment{}) {}

VESKLog::VESKLog(std::optional<std::string> category, Environment environment)
    : VESKLog(std::move(category), std::move(environment), /*isShared=*/false) {}

// standardOutput and file must be callable, since they are called without a check. The other
// environment functions may be empty: the logger then starts on standard output, follows no
// notifications, reads the system clock or uses the shared logger for markers.
VESKLog::VESKLog(std::optional<std::string> category, Environment environment, bool isShared)
    : environment_(std::move(environment)) {
  // Loggers that write their marker lines through the shared logger make it first, so that it
  // is never made inside a notification callback.
  if (!isShared && !environment_.markerLogger) shared();

  // The starting writer is settled before the observers exist. The other way round, a notification
  // arriving during construction could be overwritten by the configured choice.
  writer_ = environment_.standardOutput();
  if (environment_.fileLoggingConfigured && environment_.fileLoggingConfigured()) writer_ = environment_.file();

  if (platform::notify::Center* center = environment_.center ? environment_.center() : nullptr) {
    auto enable = center->observe(kLogEnableNotification, [this](const std::string&, const platform::notify::UserInfo&) {
      enableLogToFile();
    });
    // A failed registration is not an error for the logger: it keeps working and just does not
    // follow that switch.
    if (enable) enableObserver_ = std::move(enable).value();
    auto disable = center->observe(kLogDisableNotification,
                                   [this](const std::string&, const platform::notify::UserInfo&) { disableLogToFile(); });
    if (disable) disableObserver_ = std::move(disable).value();
  }
  category_ = std::move(category);
}

VESKLog::~VESKLog() {
  // Both callbacks capture this, so they are removed before the members they use are destroyed.
  enableObserver_.remove();
  disableObserver_.remove();
}

VESKLog* VESKLog::markerLogger() { return environment_.markerLogger ? environment_.markerLogger() : &shared(); }

std::shared_ptr<Writer> VESKLog::currentWriter() {
  std::lock_guard<std::mutex> lock(writerMutex_);
  return writer_;
}

// Swaps the writer under the lock that currentWriter takes. Queued jobs hold their own reference,
// so the old writer lives until its last line is out.
void VESKLog::setWriter(std::shared_ptr<Writer> writer) {
  std::lock_guard<std::mutex> lock(writerMutex_);
  writer_ = std::move(writer);
}

void VESKLog::log(LogLevel level, std::string message, const char* file, unsigned line) {
  Job job;
  job.writer = currentWriter();
  job.when = environment_.clock ? environment_.clock() : std::chrono::system_clock::now();
  job.level = level;
  job.file = file ? file : "";
  job.line = line;
  job.category = category_;
  // Cut before queueing, so an oversized message does not wait in memory at full length; a message
  // within the limit is moved, not copied.
  job.message = message.size() > qyx::log::kMaxMessageBytes ? qyx::log::CapValue(message, qyx::log::kMaxMessageBytes)
                                                              : std::move(message);
  // The task owns all it needs and never touches this logger, which may therefore be destroyed
  // while its lines are still queued.
  qyx::log::WriteLater([job = std::move(job)] {
    std::string text = FormatLogPrefix(job.when, job.level, job.file, job.line, job.category);
    text += ' ';
    text += qyx::log::EscapeMessage(job.message);
    text += '\n';
    if (job.writer) job.writer->write(text);
  });
}

void VESKLog::debug(std::string message, const char* file, unsigned line) {
  log(LogLevel::debug, std::move(message), file, line);
}
void VESKLog::info(std::string message, const char* file, unsigned line) {
  log(LogLevel::info, std::move(message), file, line);
}
void VESKLog::error(std::string message, const char* file, unsigned line) {
  log(LogLevel::error, std::move(message), file, line);
}

void VESKLog::enableLogToFile() {
  // Switching first means that a logger which is its own marker logger, as the shared one is by
  // default, writes the marker to the new destination.
  setWriter(environment_.file());
  markerLogger()->info("=== Enable Log ===");
}

void VESKLog::disableLogToFile() {
  // The reverse order of enabling: the marker is queued with the old writer, so for a logger that
  // is its own marker logger it closes the file's part of the log.
  markerLogger()->info("=== Disable Log ===");
  setWriter(environment_.standardOutput());
}

void VESKLog::flush() { qyx::log::Flush(); }

bool VESKLog::fileLoggingConfigured() {
  // Consulted once, when a logger is built. A missing integer or one other than 6 gives false.
  ConfigValue value = VESKConfig::readConfigValue(kEnableLogKey);
  auto number = value.asInteger();
  return number && *number == 6;
}

}  // namespace vesk::shared
