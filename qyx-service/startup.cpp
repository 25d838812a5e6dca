#include "startup.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "internal/pkg/hardwareInfo/hardware_info.h"
#include "internal/pkg/hidapi/hidapi.h"
#include "internal/pkg/keyevent/keyevent.h"
#include "internal/pkg/settings/log_switch.h"
#include "keyboard/timers.h"
#include "mouse/timers.h"
#include "platform/hid/hid_api.h"
#include "qyx/config.h"
#include "qyx/logger.h"
#include "service/startup_hooks.h"
#include "utils/task.h"
#include "websocket/websocket.h"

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
  if (hidapi::ApiSelected()) return;
  const char* simulator = std::getenv(kSimulatorEnv);
  if (simulator != nullptr && *simulator != '\0') {
#if defined(QYX_HAVE_DEVSIM_CLIENT)
    hidapi::UseApi(devsim::ClientHidApi());
    return;
#else
    QLOG_ERROR("%s is set, but this build has no device simulator client", kSimulatorEnv);
#endif
  }
  hidapi::UseApi(platform::hid::RealHidApi());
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
    mouse::StopEventTimers();
    keyboard::StopEventTimers();
    service::Stop();
    tasks_.clear();  // each Task stops and joins its thread
    utils::JoinHandedOverTasks();  // the readers of the devices service::Stop released
  }
  void Add(std::unique_ptr<utils::Task> task) { tasks_.push_back(std::move(task)); }

 private:
  std::vector<std::unique_ptr<utils::Task>> tasks_;
};

}  // namespace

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
  if (auto init = hidapi::Init(); !init.ok()) {
    QLOG_ERROR("Failed to init hidapi: %s", init.error().c_str());
    return;
  }
  QLOG_DEBUG("Success to init hidapi");

  service::Start(keyevent::HandleKeyboardKeyEvent, keyboard::ClearEventTimer, mouse::ClearEventTimer);

  LifeScope life;
  life.Add(utils::RunTaskSafe(keyevent::StartEventService));
  life.Add(utils::RunTaskSafe(hardwareInfo::RegisterObserver));
  life.Add(utils::RunTaskSafe(settings::RegisterNotifications));

  websocket::Init();

  api::Serve();
}

extern "C" int64_t StartService() {
  try {
    startService(true);
  } catch (const std::exception& e) {
    QLOG_ERROR("Service failed: %s", e.what());
  } catch (...) {
    QLOG_ERROR("Service failed");
  }
  QLOG_DEBUG("------ Service exit ------");
  return 0;
}
