#pragma once
// Registry-style keys over config.json and the cross-process lock.
#include <napi.h>

namespace fd_addon {

Napi::Value GetDWord(const Napi::CallbackInfo& info);
Napi::Value GetString(const Napi::CallbackInfo& info);
Napi::Value SetRegistry(const Napi::CallbackInfo& info);
Napi::Value RequestMutex(const Napi::CallbackInfo& info);
Napi::Value CloseMutex(const Napi::CallbackInfo& info);

}  // namespace fd_addon
