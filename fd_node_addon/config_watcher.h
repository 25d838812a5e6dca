#pragma once
// One subscription of JavaScript to a key of config.json, and the change pass that feeds them.
#include <napi.h>

#include <cstdint>
#include <string>

namespace fd_addon {

// The JavaScript side of one queued change: the new value and the watcher's type.
struct ConfigChange {
  std::string value;
  std::string type;
};

void DeliverConfigChange(Napi::Env env, Napi::Function callback, std::nullptr_t* context, ConfigChange* change);
using ConfigTsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, ConfigChange, DeliverConfigChange>;

class ConfigWatcher {
 public:
  ConfigWatcher() = default;
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Reads the arguments of register and creates the thread-safe function; false (with a
  // JavaScript exception pending) when they are unusable.
  bool ConfigCallback(const Napi::CallbackInfo& info);
  std::string GetConfigPath() const { return full_key_; }
  void UpdateValue(const std::string& value);
  napi_env env() const { return env_; }

 private:
  std::string full_key_;
  std::string value_;
  std::string type_;
  napi_env env_ = nullptr;  // the JavaScript environment that registered it
  ConfigTsfn callback_;
  bool has_callback_ = false;
};

Napi::Value Register(const Napi::CallbackInfo& info);
Napi::Value Unregister(const Napi::CallbackInfo& info);

// The observer of "com.vesk.qyx.event.config.changed": re-reads every watched key.
void check_config();

// Destroys the watchers registered from env, or every watcher when env is null (an
// environment's clean-up: its thread-safe functions must not be reached once it is gone).
void ReleaseConfigWatchers(napi_env env);

}  // namespace fd_addon
