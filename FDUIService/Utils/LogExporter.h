#pragma once
// The settings page's log export: gathers the logs on a worker thread, asks on the main thread
// where to save the archive, writes it on the worker thread and removes the temporary folder on
// every way out (success, cancel, failure, destruction while the dialog is open).
//
// Log lines through the given VESKLog (VESKLog::shared in the program):
//   "Error preparing files for zipping: " + error     the folders could not be gathered
//   "Successfully zipped to " + path                  the archive is written
//   "Error zipping file: " + error                    the archive could not be written
//   "Error removing temporary directory: " + error    the temporary folder could not be removed
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "FDUIService/Utils/GenerateLogHelper.h"

namespace vesk::shared {
class VESKLog;
}

namespace fdui {

// Where the user wants the archive. ask() is called on the main thread and calls `done` once, on
// the main thread, with the chosen path or nothing (cancelled). A replacement of an existing file
// is confirmed by the dialog itself.
class SaveLocationDialog {
 public:
  using Done = std::function<void(std::optional<QString> path)>;
  virtual ~SaveLocationDialog() = default;
  virtual void ask(const QString& proposedName, Done done) = 0;
};

class LogExporter : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)

 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // What the export reads: the folders to gather (CurrentLogSources by default) and the limits.
  struct Options {
    Clock clock = [] { return std::chrono::system_clock::now(); };
    std::function<qyx::Result<LogSources>()> sources = &CurrentLogSources;
    CopyLimits limits;
  };

  LogExporter(SaveLocationDialog& dialog, vesk::shared::VESKLog& log, Options options, QObject* parent = nullptr);
  LogExporter(SaveLocationDialog& dialog, vesk::shared::VESKLog& log, QObject* parent = nullptr);
  // Waits for a running step of the worker; a pending dialog answer is then dropped and the
  // temporary folder removed.
  ~LogExporter() override;

  bool running() const { return running_; }

  // One export; does nothing while one runs.
  Q_INVOKABLE void generateLogData();

 signals:
  void runningChanged();
  // The export ended: written, cancelled (neither flag) or failed.
  void finished(bool written, bool failed);

 private:
  struct Run;
  void prepared(std::shared_ptr<Run> run);
  void answered(std::shared_ptr<Run> run, std::optional<QString> path);
  void finish(bool written, bool failed);

  SaveLocationDialog& dialog_;
  vesk::shared::VESKLog& log_;
  Options options_;
  bool running_ = false;
  QThreadPool worker_;
};

}  // namespace fdui
