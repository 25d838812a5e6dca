#include "qyx-service/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "qyx-service/backends/choose.h"
#include "qyx-service/internal/pkg/hardwareInfo/hardware_info.h"
#include "qyx-service/internal/pkg/hidapi/hid_access.h"
#include "platform/input/choose.h"
#include "qyx-service/internal/pkg/keyevent/desktop_actions.h"
#include "qyx-service/internal/pkg/keyevent/keyevent.h"
#include "qyx-service/internal/pkg/settings/log_switch.h"
#include "qyx-service/keyboard/timers.h"
#include "qyx-service/mouse/timers.h"
#include "qyx/guarded.h"
#include "qyx/config.h"
#include "qyx/logger.h"
#include "qyx-service/service/startup_hooks.h"
#include "qyx/task.h"
#include "qyx-service/websocket/websocket.h"

#ifndef QYX_BUILD_LABEL
#error "QYX_BUILD_LABEL must come from the build"
#endif

namespace {

constexpr char kLogFileName[] = "vesk.service.log";
// Held (flock) for the life of a service: one service per user, since config.json and the devices
// are the user's. Beside config.json, so a private data folder (tests) is a private service too.
constexpr char kInstanceLockName[] = "qyx-service.lock";
constexpr char kAlreadyRunning[] = "Another qyx-service already runs for this user; this one ends";

// The backends are chosen once per process, from the environment. A hidapi table chosen before
// the first start (a test's in-process simulator) stays.
const qyx::service::Backends& ProcessBackends() {
  static const qyx::service::Backends backends = [] {
    qyx::service::Backends chosen = qyx::service::ChooseBackends();
    if (!qyx::hidapi::ApiSelected()) qyx::hidapi::UseApi(*chosen.hid);
    return chosen;
  }();
  return backends;
}

// The desktop input backend is chosen once per process, from the session: bound actions and the
// gaming-mode interceptor act through it in every life of the service.
void UseProcessDesktop() {
  static const bool installed = [] {
    qyx::keyevent::UseDesktop(std::shared_ptr<platform::input::DesktopInput>(platform::input::MakeDesktopInput()));
    return true;
  }();
  (void)installed;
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

// The lock that makes this the user's one service. Taken without waiting; let go on destruction
// (and by the kernel when the process ends).
class InstanceLock {
 public:
  enum class State { kHeld, kTaken, kUnavailable };

  InstanceLock() {
    auto folder = qyx::config::GetApplicationSupportPath("VESK");
    if (!folder.ok()) {
      error_ = folder.error();
      return;
    }
    const std::string path = *folder + "/" + kInstanceLockName;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = path + ": " + std::strerror(errno);
      return;
    }
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      state_ = State::kHeld;
    } else if (errno == EWOULDBLOCK) {
      state_ = State::kTaken;
    } else {
      error_ = path + ": " + std::strerror(errno);
    }
  }
  ~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  State state_ = State::kUnavailable;
  std::string error_;
};

// The soft descriptor limit is often 1,024 where the hard one is far higher: a service raises it to
// the hard one, as servers do (nothing here uses select()). The HTTP server keeps its connections
// to half of it, so the devices, the bus and the log always have descriptors left.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    QLOG_ERROR("Failed to raise the descriptor limit: %s", std::strerror(errno));
    return;
  }
  QLOG_DEBUG("Descriptor limit raised from %llu to %llu", static_cast<unsigned long long>(was),
             static_cast<unsigned long long>(limit.rlim_cur));
}

// How many calls of startService are running, so a stop can wait for the life it ended.
std::mutex g_lives_mutex;  // guards g_lives
std::condition_variable g_lives_changed;
int g_lives = 0;

class LifeCount {
 public:
  LifeCount() {
    std::lock_guard lock(g_lives_mutex);
    ++g_lives;
  }
  ~LifeCount() {
    {
      std::lock_guard lock(g_lives_mutex);
      --g_lives;
    }
    g_lives_changed.notify_all();
  }
  LifeCount(const LifeCount&) = delete;
  LifeCount& operator=(const LifeCount&) = delete;

  static void WaitForNone() {
    std::unique_lock lock(g_lives_mutex);
    g_lives_changed.wait(lock, [] { return g_lives == 0; });
  }
};

// Everything one life starts after the registry: undone in reverse on every way out, so no
// task, monitor or reader of this life runs into the next one.
class LifeScope {
 public:
  LifeScope() = default;
  ~LifeScope() {
    // Devices first, so no timer or task below is joined while it waits for a device's reply.
    qyx::service::CloseDevices();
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
  const LifeCount life_count;
  qyx::config::ResumeLockWaits();  // a stop of an earlier life ended them
  if (auto config = qyx::config::InitConfig(); !config.ok()) {
    // Only the stand-alone program ends here; a host carries on with the defaults in memory.
    if (logToFile) {
      QLOG_ERROR("Failed to read config: %s", config.error().c_str());
    } else {
      QLOG_FATAL("Failed to read config: %s", config.error().c_str());
    }
  }

  // A second service would publish its own port and exchange with the same devices. Checked before
  // the log set-up, so a second start in a host process leaves the running life's logger alone.
  const InstanceLock instance;
  if (instance.state() == InstanceLock::State::kTaken) {
    if (logToFile) {
      QLOG_ERROR("%s", kAlreadyRunning);
      return;
    }
    QLOG_FATAL("%s", kAlreadyRunning);
  }
  if (instance.state() == InstanceLock::State::kUnavailable) {
    QLOG_ERROR("Failed to take the service lock, going on without it: %s", instance.error().c_str());
  }

  LogFileScope log_file(logToFile);

  QLOG_INFO("------ Service start build %s ------", QYX_BUILD_LABEL);
  RaiseDescriptorLimit();

  const qyx::service::Backends& backends = ProcessBackends();
  if (auto init = qyx::hidapi::Init(); !init.ok()) {
    QLOG_ERROR("Failed to init hidapi: %s", init.error().c_str());
    return;
  }
  QLOG_DEBUG("Success to init hidapi");

  UseProcessDesktop();
  qyx::service::Start(qyx::keyevent::HandleKeyboardKeyEvent, qyx::keyboard::ClearEventTimer, qyx::mouse::ClearEventTimer,
                      backends);

  LifeScope life;
  life.Add(qyx::utils::RunTaskSafe("interceptor", qyx::keyevent::StartEventService));
  life.Add(qyx::utils::RunTaskSafe("hw-observer", qyx::hardwareInfo::RegisterObserver));
  // Observed before the API serves: a client that found the port may post the switch at once.
  const std::vector<platform::notify::Observer> log_switch = qyx::settings::ObserveLogSwitch();

  qyx::websocket::Init();

  qyx::api::Serve();
}

void StopService() {
  // Devices first: an exchange waiting for a device that does not answer ends at once, so the HTTP
  // server's workers and the timers finish without waiting out a reply time-out.
  qyx::service::CloseDevices();
  // A write waiting for another program's hold on config.json.lock (a request's, the log
  // switch's) ends now: the stop never waits for that program.
  qyx::config::InterruptLockWaits();
  qyx::api::Shutdown();
  LifeCount::WaitForNone();
  qyx::log::Flush();
}

}  // namespace qyx

extern "C" int64_t StartService() {
  return qyx::Guarded(
      "StartService",
      [] {
        // Counted to the end, the exit line and its flush included, so StopService returns only
        // once this call is all but returned.
        const LifeCount life_count;
        // From here on the guard's reports go to the service's log.
        qyx::SetGuardReporter([](const char* where, const char* what) noexcept {
          try {
            QLOG_ERROR("%s failed: %s", where, what);
          } catch (...) {
          }
        });
        qyx::Guarded("Service", [] { qyx::startService(true); });
        QLOG_DEBUG("------ Service exit ------");
        qyx::log::Flush();  // the host gets its lines before the call returns
        return int64_t{0};
      },
      int64_t{0});
}
