/*
 * Declares the native callbacks that tell JavaScript about the host system, all with the one
 * signature that Node-API function registration expects.
 */
#pragma once
// forkProcess, getDefaultUILanguage, isAppExist, getSystemFonts and isWDLSupported.
#include <napi.h>

namespace fd_addon {

Napi::Value ForkProcess(const Napi::CallbackInfo& info);
Napi::Value GetDefaultUILanguage(const Napi::CallbackInfo& info);
Napi::Value NapiWarpIsAppExist(const Napi::CallbackInfo& info);
Napi::Value GetSystemFonts(const Napi::CallbackInfo& info);
Napi::Value NapiWarpIsWDLSupported(const Napi::CallbackInfo& info);

}  // namespace fd_addon
