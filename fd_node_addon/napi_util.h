#pragma once
// Argument reading and the boundary rules of the add-on's native functions.
//
// Every read of a JavaScript value is checked: a property read can run a getter that throws (or
// leave an exception pending), and a value can be of any type. A failed read throws one
// TypeError "<function>: <what>" (replacing whatever a getter left pending) and answers nothing;
// reads after the first failure answer nothing and throw no more.
#include <napi.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fault_point.h"
#include "qyx/guarded.h"

namespace fd_addon {

class ArgReader {
 public:
  ArgReader(const Napi::CallbackInfo& info, const char* function) : info_(info), function_(function) {}

  // Argument `index` (0-based) as text; only a JavaScript string is text.
  std::optional<std::string> Text(size_t index);
  // Argument `index` as a number; only a JavaScript number is one.
  std::optional<double> Number(size_t index);
  // Argument `index` as a function.
  std::optional<Napi::Function> Function(size_t index);
  // Property `name` of the object in argument `index`, as text.
  std::optional<std::string> TextProperty(size_t index, const char* name);

  bool failed() const { return failed_; }
  Napi::Env env() const { return info_.Env(); }

 private:
  std::optional<napi_value> Object(size_t index);
  void Fail(const std::string& what);

  const Napi::CallbackInfo& info_;
  const char* function_;
  bool failed_ = false;
};

// Text of a JavaScript string value, or nothing when it is not one (no exception is thrown).
std::optional<std::string> StringValue(napi_env env, napi_value value);

// Throws a TypeError with this message, replacing any pending exception.
void ThrowTypeError(napi_env env, const std::string& message);

// Hands an exception that a callback left pending to the host's handling of uncaught exceptions
// (Node would otherwise only warn and drop it). Nothing is fatal when the environment is going
// away.
void ReportUncaughtException(napi_env env);

// Calls a JavaScript function from a thread-safe function's delivery. Failures of Node-API (an
// environment that is shutting down) drop the call quietly; an exception of the callback goes to
// ReportUncaughtException.
void CallFromDelivery(napi_env env, napi_value callback, std::initializer_list<napi_value> args);

// Runs a native function of the module inside the add-on's guard: an escaping C++ exception is
// logged once and becomes a JavaScript Error (unless one is already pending); the answer is then
// undefined.
Napi::Value GuardedNative(const Napi::CallbackInfo& info, const char* name,
                          Napi::Value (*native)(const Napi::CallbackInfo&));

// Throws the Error of a native function whose C++ code failed, unless an exception is pending.
void ThrowInternalError(napi_env env, const char* name);

// The same guard for code without a JavaScript answer (class methods, constructors, deliveries).
template <class Fn>
void GuardedVoid(napi_env env, const char* name, Fn&& fn) {
  qyx::Guarded(
      name,
      [&] {
        FaultPoint(name);
        fn();
      },
      [&] { ThrowInternalError(env, name); });
}

// The guard for code that runs outside any JavaScript call (deliveries, finalizers): a failure is
// logged once and goes no further.
template <class Fn>
void GuardedQuiet(const char* name, Fn&& fn) {
  qyx::Guarded(name, [&] {
    FaultPoint(name);
    fn();
  });
}

// Handles are whole numbers from a counter, so they stay exact in a JavaScript number.
uint64_t NextHandle();

// The handle a JavaScript number names; numbers that are no handle give 0, which names nothing.
uint64_t HandleOf(double number);

// Reads text as the C library's strtod does; the empty text gives 0.
double TextToNumber(const std::string& text);

}  // namespace fd_addon
