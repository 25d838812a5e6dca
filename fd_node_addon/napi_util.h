#pragma once
// Argument reading under the add-on's rule: a Node-API step that fails leaves a JavaScript error
// pending and gives the empty value; the native function runs on with it.
#include <napi.h>

#include <cstdint>
#include <string>

namespace fd_addon {

inline std::string ReadText(const Napi::Value& value) { return value.As<Napi::String>().Utf8Value(); }

inline std::string ReadProperty(const Napi::Value& object, const char* name) {
  return ReadText(object.As<Napi::Object>().Get(name));
}

// Hands an exception that a callback left pending to the host's handling of uncaught exceptions
// (Node would otherwise only warn and drop it).
inline void ReportUncaughtException(Napi::Env env) {
  if (!env.IsExceptionPending()) return;
  Napi::Error error = env.GetAndClearPendingException();
  napi_fatal_exception(env, error.Value());
}

// Handles are whole numbers from a counter, so they stay exact in a JavaScript number.
uint64_t NextHandle();

// Reads text as the C library's strtod does; the empty text gives 0.
double TextToNumber(const std::string& text);

}  // namespace fd_addon
