#include "config_watcher.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "libqyx/libqyx.h"
#include "napi_util.h"
#include "trace.h"

namespace fd_addon {
namespace {

// Guards the watcher set and the watchers in it; the change pass runs wholly under it, so no
// watcher is destroyed while the pass uses it. Taken before the archive's store lock.
std::mutex watchers_mutex;

std::map<uint64_t, std::unique_ptr<ConfigWatcher>>& Watchers() {
  // Never destroyed: the set may be reached from the watch task until the process ends.
  static auto* watchers = new std::map<uint64_t, std::unique_ptr<ConfigWatcher>>();
  return *watchers;
}

std::string ReadKey(const std::string& full_key, bool* readable) {
  char* raw = GetConfig(full_key.c_str());
  *readable = raw != nullptr;
  std::string value = raw != nullptr ? raw : "";
  std::free(raw);
  return value;
}

}  // namespace

void DeliverConfigChange(Napi::Env env, Napi::Function callback, std::nullptr_t*, ConfigChange* change) {
  std::unique_ptr<ConfigChange> owned(change);
  // Without an environment the function is being torn down: the change is only freed.
  if (env == nullptr || callback.IsEmpty() || !owned) return;
  GuardedQuiet("config change delivery", [&] {
    napi_value arg = nullptr;
    napi_status made = owned->type == "number"
                           ? napi_create_double(env, TextToNumber(owned->value), &arg)
                           : napi_create_string_utf8(env, owned->value.data(), owned->value.size(), &arg);
    if (made != napi_ok) return;  // an environment that is shutting down
    CallFromDelivery(env, callback, {arg});
  });
}

ConfigWatcher::~ConfigWatcher() {
  Trace("release ConfigWatcher");
  if (has_callback_) callback_.Release();
}

bool ConfigWatcher::ConfigCallback(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  env_ = env;
  ArgReader args(info, "register");
  auto path = args.TextProperty(0, "path");
  auto key = args.TextProperty(0, "key");
  auto type = args.TextProperty(0, "type");
  auto callback = args.Function(1);
  if (args.failed()) return false;
  type_ = *type;
  full_key_ = *path + "\\" + *key;
  bool readable = false;
  value_ = ReadKey(full_key_, &readable);
  callback_ = ConfigTsfn::New(env, *callback, "Resource Name", 0, 1, nullptr,
                              [](Napi::Env, void*, std::nullptr_t*) {
                                GuardedQuiet("config finalizer", [] { Trace("Finalizer"); });
                              });
  // A created function must be released later, whatever else is pending.
  has_callback_ = static_cast<napi_threadsafe_function>(callback_) != nullptr;
  return has_callback_ && !env.IsExceptionPending();
}

void ConfigWatcher::UpdateValue(const std::string& value) {
  if (value == value_) return;
  value_ = value;
  if (!has_callback_) return;
  auto change = std::make_unique<ConfigChange>(ConfigChange{value, type_});
  if (callback_.BlockingCall(change.get()) == napi_ok) change.release();
}

Napi::Value Register(const Napi::CallbackInfo& info) {
  Trace("Register");
  auto watcher = std::make_unique<ConfigWatcher>();
  if (!watcher->ConfigCallback(info)) return info.Env().Undefined();
  uint64_t handle = NextHandle();
  {
    std::lock_guard<std::mutex> lock(watchers_mutex);
    Watchers().emplace(handle, std::move(watcher));
  }
  return Napi::Number::New(info.Env(), static_cast<double>(handle));
}

Napi::Value Unregister(const Napi::CallbackInfo& info) {
  Trace("Unregister");
  ArgReader args(info, "unregister");
  auto handle = args.Number(0);
  if (!handle) return info.Env().Undefined();
  std::unique_ptr<ConfigWatcher> gone;
  {
    std::lock_guard<std::mutex> lock(watchers_mutex);
    auto it = Watchers().find(HandleOf(*handle));
    if (it != Watchers().end()) {
      gone = std::move(it->second);
      Watchers().erase(it);
    }
  }
  gone.reset();
  return Napi::Number::New(info.Env(), 0);
}

void check_config() {
  Trace("check_config");
  std::lock_guard<std::mutex> lock(watchers_mutex);
  for (auto& [handle, watcher] : Watchers()) {
    bool readable = false;
    std::string value = ReadKey(watcher->GetConfigPath(), &readable);
    // While another program rewrites the file a read can fail; that is no change of the key.
    if (readable) watcher->UpdateValue(value);
  }
}

void ReleaseConfigWatchers(napi_env env) {
  std::vector<std::unique_ptr<ConfigWatcher>> gone;
  {
    std::lock_guard<std::mutex> lock(watchers_mutex);
    auto& watchers = Watchers();
    for (auto it = watchers.begin(); it != watchers.end();) {
      if (env == nullptr || it->second->env() == env) {
        gone.push_back(std::move(it->second));
        it = watchers.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace fd_addon
