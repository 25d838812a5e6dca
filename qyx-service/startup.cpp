#include "qyx-service/startup.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "qyx-service/internal/pkg/hardwareInfo/hardware_info.h"
#include "qyx-service/internal/pkg/hidapi/hidapi.h"
#include "qyx-service/internal/pkg/keyevent/keyevent.h"
#include "qyx-service/internal/pkg/settings/log_switch.h"
#include "qyx-service/keyboard/timers.h"
#include "qyx-service/mouse/timers.h"
#include "platform/hid/hid_api.h"
#include "qyx/guarded.h"
#include "qyx/config.h"
#include "qyx/logger.h"
#include "qyx-service/service/startup_hooks.h"
#include "qyx-service/utils/task.h"
#include "qyx-service/websocket/websocket.h"

#if defined(QYX_HAVE_DEVSIM_CLIENT)
#include "devsim/client.h"
#endif

#ifndef QYX_BUILD_LABEL
#error "QYX_BUILD_LABEL must come from the build"
#endif

namespace {

constexpr char kLogFileName[] = "vesk.service.log";
constexpr char kSimulatorEnv[] = "VESK_DEVICE_SIMULATOR";

// The hidapi table is chosen once per process: the simulator's when the environment names one.
void SelectHidApi() {
  if (qyx::hidapi::ApiSelected()) return;
  const char* simulator = std::getenv(kSimulatorEnv);
  if (simulator != nullptr && *simulator != '\0') {
#if defined(QYX_HAVE_DEVSIM_CLIENT)
    qyx::hidapi::UseApi(devsim::ClientHidApi());
    return;
#else
    QLOG_ERROR("%s is set, but this build has no device simulator client", kSimulatorEnv);
#endif
  }
  qyx::hidapi::UseApi(platform::hid::RealHidApi());
}

// While alive, the process logger also writes to the log file; on destruction it writes to
// standard error only again, which lets go of the file.
class LogFileScope {
 public:
  explicit LogFileScope(bool log_to_file) : active_(log_to_file) {
    if (!active_) {
      qyx::log::InitLogger();
      return;
    }
    std::shared_ptr<qyx::log::Sink> sink;
    auto folder = qyx::config::GetApplicationSupportPath("VESK");
    if (folder.ok()) {
      auto opened = qyx::log::OpenFileSink(*folder + "/" + kLogFileName);
      if (opened.ok()) sink = *opened;
    }
    if (!sink) QLOG_DEBUG("Failed to open log file");
    qyx::log::InitLoggerWithWriter(std::move(sink));
  }
  ~LogFileScope() { Close(); }
  void Close() {
    if (active_) qyx::log::InitLogger();
    active_ = false;
  }

 private:
  bool active_;
};

// Everything one life starts after the registry: undone in reverse on every way out, so no
// task, monitor or reader of this life runs into the next one.
class LifeScope {
 public:
  LifeScope() = default;
  ~LifeScope() {
    qyx::mouse::StopEventTimers();
    qyx::keyboard::StopEventTimers();
    qyx::service::Stop();
    tasks_.clear();  // each Task stops and joins its thread
    qyx::utils::JoinHandedOverTasks();  // the readers of the devices qyx::service::Stop released
  }
  void Add(std::unique_ptr<qyx::utils::Task> task) { tasks_.push_back(std::move(task)); }

 private:
  std::vector<std::unique_ptr<qyx::utils::Task>> tasks_;
};

}  // namespace

namespace qyx {

void startService(bool logToFile) {
  if (auto config = qyx::config::InitConfig(); !config.ok()) {
    // Only the stand-alone program ends here; a host carries on with the defaults in memory.
    if (logToFile) {
      QLOG_ERROR("Failed to read config: %s", config.error().c_str());
    } else {
      QLOG_FATAL("Failed to read config: %s", config.error().c_str());
    }
  }

  LogFileScope log_file(logToFile);

  QLOG_INFO("------ Service start build %s ------", QYX_BUILD_LABEL);

  SelectHidApi();
  if (auto init = qyx::hidapi::Init(); !init.ok()) {
    QLOG_ERROR("Failed to init hidapi: %s", init.error().c_str());
    return;
  }
  QLOG_DEBUG("Success to init hidapi");

  qyx::service::Start(qyx::keyevent::HandleKeyboardKeyEvent, qyx::keyboard::ClearEventTimer, qyx::mouse::ClearEventTimer);

  LifeScope life;
  life.Add(qyx::utils::RunTaskSafe(qyx::keyevent::StartEventService));
  life.Add(qyx::utils::RunTaskSafe(qyx::hardwareInfo::RegisterObserver));
  life.Add(qyx::utils::RunTaskSafe(qyx::settings::RegisterNotifications));

  qyx::websocket::Init();

  qyx::api::Serve();
}

}  // namespace qyx

extern "C" int64_t StartService() {
  return qyx::Guarded(
      "StartService",
      [] {
        // From here on the guard's reports go to the service's log.
        qyx::SetGuardReporter([](const char* where, const char* what) noexcept {
          try {
            QLOG_ERROR("%s failed: %s", where, what);
          } catch (...) {
          }
        });
        qyx::Guarded("Service", [] { qyx::startService(true); });
        QLOG_DEBUG("------ Service exit ------");
        return int64_t{0};
      },
      int64_t{0});
}
