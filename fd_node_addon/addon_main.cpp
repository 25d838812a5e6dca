// Module entry: the function table on the exports object, the archive's start, the notification
// observers and the clean-up that lets the host exit promptly.
#include <napi.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_watcher.h"
#include "device_lists.h"
#include "device_watcher.h"
#include "libqyx/archive_internal.h"
#include "libqyx/libqyx.h"
#include "library.h"
#include "napi_util.h"
#include "platform/notify/notification_names.h"
#include "platform/notify/notify.h"
#include "qyx/logger.h"
#include "registry.h"
#include "system_queries.h"
#include "trace.h"

namespace fd_addon {
namespace {

constexpr const char* kConfigChanged = platform::notify::names::eventConfigChanged.data();
constexpr const char* kDeviceDisconnected = platform::notify::names::eventDeviceDisconnected.data();
constexpr const char* kDeviceConnected = platform::notify::names::eventDeviceConnected.data();
constexpr const char* kDeviceWakeup = platform::notify::names::eventDeviceWakeup.data();

struct FunctionEntry {
  const char* name;
  Napi::Value (*native)(const Napi::CallbackInfo&);
  const char* native_name;
};

// The JavaScript function table, in the order the properties are set.
constexpr FunctionEntry kFunctionTable[] = {
    {"register", &Register, "Register"},
    {"unregister", &Unregister, "Unregister"},
    {"getDWord", &GetDWord, "GetDWord"},
    {"getString", &GetString, "GetString"},
    {"setRegistry", &SetRegistry, "SetRegistry"},
    {"requestMutex", &RequestMutex, "RequestMutex"},
    {"releaseMutex", &CloseMutex, "CloseMutex"},
    {"forkProcess", &ForkProcess, "ForkProcess"},
    {"getDefaultUILanguage", &GetDefaultUILanguage, "GetDefaultUILanguage"},
    {"isAppExist", &NapiWarpIsAppExist, "NapiWarpIsAppExist"},
    {"getSystemFonts", &GetSystemFonts, "GetSystemFonts"},
    {"getConnectUsbDeviceList", &NapiWarpGetConnectUsbDeviceList, "NapiWarpGetConnectUsbDeviceList"},
    {"getConnectBtDeviceList", &NapiWarpGetConnectBtDeviceList, "NapiWarpGetConnectBtDeviceList"},
    {"registerBtChangedEvent", &RegisterBtChangedEvent, "RegisterBtChangedEvent"},
    {"unregisterBtChangedEvent", &UnregisterBtChangedEvent, "UnregisterBtChangedEvent"},
    {"registerUsbChangedEvent", &RegisterUsbChangedEvent, "RegisterUsbChangedEvent"},
    {"unregisterUsbChangedEvent", &UnregisterUsbChangedEvent, "UnregisterUsbChangedEvent"},
    {"registerSystemResumeEvent", &RegisterSystemResumeEvent, "RegisterSystemResumeEvent"},
    {"unregisterSystemResumeEvent", &UnregisterSystemResumeEvent, "UnregisterSystemResumeEvent"},
    {"registerSystemEvent", &RegisterSystemEvent, "RegisterSystemEvent"},
    {"unregisterSystemEvent", &UnregisterSystemEvent, "UnregisterSystemEvent"},
    {"isWDLSupported", &NapiWarpIsWDLSupported, "NapiWarpIsWDLSupported"},
};

// Every function of the table runs inside the add-on's guard.
template <size_t I>
Napi::Value GuardedEntry(const Napi::CallbackInfo& info) {
  return GuardedNative(info, kFunctionTable[I].native_name, kFunctionTable[I].native);
}

template <size_t... I>
constexpr std::array<Napi::Value (*)(const Napi::CallbackInfo&), sizeof...(I)> MakeGuardedTable(
    std::index_sequence<I...>) {
  return {&GuardedEntry<I>...};
}

constexpr size_t kFunctionCount = std::size(kFunctionTable);
constexpr auto kGuardedTable = MakeGuardedTable(std::make_index_sequence<kFunctionCount>());

// Runs an observer's body inside the guard, so that nothing it throws reaches the bus thread.
template <class Fn>
void Observe(const char* name, Fn&& fn) {
  qyx::Guarded(name, [&] {
    FaultPoint(name);
    fn();
  });
}

// The bus connection and every observer; torn down before the host's environment goes away.
struct Observers {
  std::unique_ptr<platform::notify::DistributedCenter> distributed;
  std::vector<platform::notify::Observer> tokens;
};

std::mutex& ObserversMutex() {
  static auto* m = new std::mutex();
  return *m;
}
Observers* observers = nullptr;  // leaked with the process, emptied by StopBackground

std::optional<std::string> MessageOf(const platform::notify::UserInfo& info) {
  auto it = info.find("message");
  if (it == info.end() || it->second.asText() == nullptr) return std::nullopt;
  return *it->second.asText();
}

// Stops every task that could reach JavaScript or the store: the watch, then the bus.
void StopBackground() {
  libqyx::StopWatch();
  std::unique_ptr<platform::notify::DistributedCenter> centre;
  std::vector<platform::notify::Observer> tokens;
  {
    std::lock_guard<std::mutex> lock(ObserversMutex());
    if (observers == nullptr) return;
    tokens.swap(observers->tokens);
    centre = std::move(observers->distributed);
  }
  tokens.clear();  // waits for a running observer to return
  centre.reset();  // leaves the bus loop and joins its thread
}

// Guards the count of environments and the start and stop of the background work.
std::mutex& BackgroundMutex() {
  static auto* m = new std::mutex();
  return *m;
}
int environments = 0;  // JavaScript environments that loaded the add-on and have not ended

void StartBackground();

// Runs when a JavaScript environment goes away (the host's exit, or a worker's end): nothing may
// reach its thread-safe functions afterwards, so its registrations are dropped here. The watch
// and the bus stop with the last environment; a later one starts them again.
void CleanupEnvironment(void* data) {
  qyx::Guarded("environment clean-up", [data] {
    FaultPoint("environment clean-up");
    auto env = static_cast<napi_env>(data);
    ReleaseConfigWatchers(env);
    if (DeviceWatcher* watcher = device_watcher.load(); watcher != nullptr) watcher->Clear(env);
    std::lock_guard<std::mutex> lock(BackgroundMutex());
    if (environments > 0 && --environments == 0) StopBackground();
  });
}

void AddObservers() {
  auto created = platform::notify::DistributedCenter::Create();
  if (!created) {
    Trace("Unable to get the notification center");
    return;
  }
  std::vector<platform::notify::Observer> tokens;
  auto keep = [&tokens](qyx::Result<platform::notify::Observer> token, const char* name) {
    if (token) {
      tokens.push_back(std::move(*token));
    } else {
      libqyx::LogDebug("Cannot observe %s: %s", name, token.error().c_str());
    }
  };
  keep(libqyx::ProcessLocalCenter().observe(
           kConfigChanged, [](const std::string&, const auto&) { Observe("check_config", check_config); }),
       kConfigChanged);
  platform::notify::DistributedCenter& centre = **created;
  keep(centre.observe(kDeviceDisconnected,
                      [](const std::string&, const auto& info) {
                        Observe("on_device_disconnected", [&] { on_device_disconnected(MessageOf(info)); });
                      }),
       kDeviceDisconnected);
  keep(centre.observe(kDeviceConnected,
                      [](const std::string&, const auto& info) {
                        Observe("on_device_connected", [&] { on_device_connected(MessageOf(info)); });
                      }),
       kDeviceConnected);
  keep(centre.observe(kDeviceWakeup,
                      [](const std::string&, const auto&) { Observe("on_device_wakeup", on_device_wakeup); }),
       kDeviceWakeup);
  std::lock_guard<std::mutex> lock(ObserversMutex());
  observers->distributed = std::move(*created);
  observers->tokens = std::move(tokens);
}

}  // namespace

namespace {

// The first environment (or the first after all earlier ones ended) starts the watch, the
// observers and the device watcher; the others share them.
void StartBackground() {
  ::Init();
  if (observers == nullptr) observers = new Observers();
  AddObservers();
  if (device_watcher.load() == nullptr) device_watcher.store(new DeviceWatcher());
  device_watcher.load()->Start();
  static std::once_flag at_exit;
  // process.exit() skips the environments' clean-up; stop the threads before static teardown.
  std::call_once(at_exit, [] { std::atexit([] { StopBackground(); }); });
}

}  // namespace

namespace {

// What the boundary guard catches goes to the add-on's log: JSON lines on standard error.
void LogGuardFailure(const char* where, const char* what) noexcept {
  try {
    qyx::log::Write(qyx::log::Level::Error, __FILE__, __LINE__, std::string(where) + " failed: " + what);
  } catch (...) {
  }
}

}  // namespace

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  Trace(std::string("Init") + " on fd_node_addon");
  for (size_t i = 0; i < kFunctionCount; ++i) {
    exports.Set(kFunctionTable[i].name, Napi::Function::New(env, kGuardedTable[i]));
  }
  {
    std::lock_guard<std::mutex> lock(BackgroundMutex());
    if (environments++ == 0) StartBackground();
  }
  // Added before any thread-safe function of this environment exists, so it runs after theirs
  // have closed but before they are freed.
  napi_add_env_cleanup_hook(env, &CleanupEnvironment, static_cast<napi_env>(env));
  Library::Init(env, exports);
  return exports;
}

}  // namespace fd_addon

extern "C" {

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  qyx::SetGuardReporter(&fd_addon::LogGuardFailure);
  return qyx::Guarded(
      "napi_register_module_v1",
      [&]() -> napi_value {
        fd_addon::FaultPoint("napi_register_module_v1");
        return fd_addon::Init(Napi::Env(env), Napi::Object(env, exports));
      },
      [&]() -> napi_value {
        fd_addon::ThrowInternalError(env, "napi_register_module_v1");
        return exports;
      });
}

}  // extern "C"
