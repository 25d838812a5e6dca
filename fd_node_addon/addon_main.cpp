// Module entry: the function table on the exports object, the archive's start, the notification
// observers and the clean-up that lets the host exit promptly.
#include <napi.h>

#include <cstdlib>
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
#include "platform/notify/notify.h"
#include "registry.h"
#include "system_queries.h"
#include "trace.h"

namespace fd_addon {
namespace {

constexpr const char* kConfigChanged = "com.vesk.qyx.event.config.changed";
constexpr const char* kDeviceDisconnected = "com.vesk.qyx.event.device.disconnected";
constexpr const char* kDeviceConnected = "com.vesk.qyx.event.device.connected";
constexpr const char* kDeviceWakeup = "com.vesk.qyx.event.device.wakeup";

struct FunctionEntry {
  const char* name;
  Napi::Value (*native)(const Napi::CallbackInfo&);
};

// The JavaScript function table, in the order the properties are set.
constexpr FunctionEntry kFunctionTable[] = {
    {"register", &Register},
    {"unregister", &Unregister},
    {"getDWord", &GetDWord},
    {"getString", &GetString},
    {"setRegistry", &SetRegistry},
    {"requestMutex", &RequestMutex},
    {"releaseMutex", &CloseMutex},
    {"forkProcess", &ForkProcess},
    {"getDefaultUILanguage", &GetDefaultUILanguage},
    {"isAppExist", &NapiWarpIsAppExist},
    {"getSystemFonts", &GetSystemFonts},
    {"getConnectUsbDeviceList", &NapiWarpGetConnectUsbDeviceList},
    {"getConnectBtDeviceList", &NapiWarpGetConnectBtDeviceList},
    {"registerBtChangedEvent", &RegisterBtChangedEvent},
    {"unregisterBtChangedEvent", &UnregisterBtChangedEvent},
    {"registerUsbChangedEvent", &RegisterUsbChangedEvent},
    {"unregisterUsbChangedEvent", &UnregisterUsbChangedEvent},
    {"registerSystemResumeEvent", &RegisterSystemResumeEvent},
    {"unregisterSystemResumeEvent", &UnregisterSystemResumeEvent},
    {"registerSystemEvent", &RegisterSystemEvent},
    {"unregisterSystemEvent", &UnregisterSystemEvent},
    {"isWDLSupported", &NapiWarpIsWDLSupported},
};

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

// The environment that started the watch and the bus; it stops them when it goes away.
napi_env background_env = nullptr;

// Runs when a JavaScript environment goes away (the host's exit, or a worker's end): nothing may
// reach its thread-safe functions afterwards, so its registrations are dropped here.
void CleanupEnvironment(void* data) {
  auto env = static_cast<napi_env>(data);
  if (env == background_env) StopBackground();
  ReleaseConfigWatchers(env);
  if (DeviceWatcher* watcher = device_watcher.load(); watcher != nullptr) watcher->Clear(env);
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
  keep(libqyx::ProcessLocalCenter().observe(kConfigChanged, [](const std::string&, const auto&) { check_config(); }),
       kConfigChanged);
  platform::notify::DistributedCenter& centre = **created;
  keep(centre.observe(kDeviceDisconnected,
                      [](const std::string&, const auto& info) { on_device_disconnected(MessageOf(info)); }),
       kDeviceDisconnected);
  keep(centre.observe(kDeviceConnected,
                      [](const std::string&, const auto& info) { on_device_connected(MessageOf(info)); }),
       kDeviceConnected);
  keep(centre.observe(kDeviceWakeup, [](const std::string&, const auto&) { on_device_wakeup(); }), kDeviceWakeup);
  std::lock_guard<std::mutex> lock(ObserversMutex());
  observers->distributed = std::move(*created);
  observers->tokens = std::move(tokens);
}

}  // namespace

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  Trace(std::string("Init") + " on fd_node_addon");
  for (const FunctionEntry& entry : kFunctionTable) {
    exports.Set(entry.name, Napi::Function::New(env, entry.native));
  }
  // The first JavaScript environment starts the watch, the observers and the device watcher;
  // a later one (a worker, possibly loading at the same moment) waits for that and shares them.
  static std::once_flag started;
  std::call_once(started, [env] {
    ::Init();
    observers = new Observers();
    AddObservers();
    auto* watcher = new DeviceWatcher();
    device_watcher.store(watcher);
    watcher->Start();
    background_env = env;
    // process.exit() skips the environment's clean-up; stop the threads before static teardown.
    std::atexit([] { StopBackground(); });
  });
  // Added before any thread-safe function of this environment exists, so it runs after theirs
  // have closed but before they are freed.
  napi_add_env_cleanup_hook(env, &CleanupEnvironment, static_cast<napi_env>(env));
  Library::Init(env, exports);
  return exports;
}

}  // namespace fd_addon

extern "C" {

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return fd_addon::Init(Napi::Env(env), Napi::Object(env, exports));
}

}  // extern "C"
