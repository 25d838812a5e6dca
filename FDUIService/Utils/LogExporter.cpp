/*
 * Runs a log export as a chain of steps that alternate between the exporter's thread and a
 * one-thread pool. generateLogData gathers the folders on the pool, prepared opens the save
 * dialog, answered writes the archive on the pool and clears up, and finish reports the result. A
 * shared Run passes from step to step and owns the temporary folder, so dropping the last
 * reference to it also removes that folder.
 */
#include "FDUIService/Utils/LogExporter.h"

#include <QPointer>

#include <utility>

#include "SharedLibrary/Logger/VESKLog.h"

namespace fdui {

// One export's state, handed between the main thread and the worker (never used by both at once).
struct LogExporter::Run {
  std::string name;
  // Empty until gathering has succeeded; prepared() takes an empty value as failure and then reads
  // error.
  std::optional<PreparedLogs> prepared;
  std::string error;
};

namespace {

void RemoveTemporaryFolder(PreparedLogs& prepared, vesk::shared::VESKLog& log) {
  if (qyx::Status removed = prepared.temp->remove(); !removed) {
    log.error(std::string(kRemovingFailedText) + removed.error());
  }
}

}  // namespace

LogExporter::LogExporter(SaveLocationDialog& dialog, vesk::shared::VESKLog& log, Options options, QObject* parent)
    : QObject(parent), dialog_(dialog), log_(log), options_(std::move(options)) {
  worker_.setMaxThreadCount(1);
}

LogExporter::LogExporter(SaveLocationDialog& dialog, vesk::shared::VESKLog& log, QObject* parent)
    : LogExporter(dialog, log, Options{}, parent) {}

// Worker steps hold a bare this, so they must end before the members go. Calls they have queued
// are discarded with the object.
LogExporter::~LogExporter() { worker_.waitForDone(); }

void LogExporter::generateLogData() {
  if (running_) return;
  running_ = true;
  emit runningChanged();

  auto run = std::make_shared<Run>();
  // Read once: the same name serves as the archive's top folder and as the file name proposed in
  // the dialog.
  run->name = LogArchiveName(options_.clock());
  worker_.start([this, run] {
    auto sources = options_.sources();
    if (!sources) {
      run->error = sources.error();
    } else {
      if (sources->diagnosisError) log_.error("Diagnosis folder left out: " + *sources->diagnosisError);
      auto prepared = PrepareLogFolder(run->name, sources->sources, log_, options_.limits);
      if (prepared) {
        run->prepared.emplace(std::move(*prepared));
      } else {
        run->error = prepared.error();
      }
    }
    QMetaObject::invokeMethod(this, [this, run] { prepared(run); }, Qt::QueuedConnection);
  });
}

void LogExporter::prepared(std::shared_ptr<Run> run) {
  if (!run->prepared) {
    log_.error(std::string(kPreparingFailedText) + run->error);
    finish(false, true);
    return;
  }
  QPointer<LogExporter> self(this);
  dialog_.ask(QString::fromStdString(run->name), [self, run](std::optional<QString> path) mutable {
    // Without the exporter the run ends here, and its temporary folder with it.
    if (self) self->answered(std::move(run), std::move(path));
  });
}

void LogExporter::answered(std::shared_ptr<Run> run, std::optional<QString> path) {
  const bool cancelled = !path || path->isEmpty();
  const std::string target = cancelled ? std::string() : path->toStdString();
  // A cancelled export goes through the worker too, because deleting the temporary folder is file
  // work.
  worker_.start([this, run, cancelled, target] {
    bool written = false;
    bool failed = false;
    if (!cancelled) {
      qyx::Status status = WriteLogArchive(run->prepared->root(), target);
      written = status.ok();
      failed = !written;
      if (written) {
        log_.info(std::string(kZippedText) + target);
      } else {
        log_.error(std::string(kZippingFailedText) + status.error());
      }
    }
    RemoveTemporaryFolder(*run->prepared, log_);
    run->prepared.reset();
    QMetaObject::invokeMethod(this, [this, written, failed] { finish(written, failed); }, Qt::QueuedConnection);
  });
}

void LogExporter::finish(bool written, bool failed) {
  // Cleared before the signals, so a slot on finished can start the next export at once.
  running_ = false;
  emit runningChanged();
  emit finished(written, failed);
}

}  // namespace fdui
