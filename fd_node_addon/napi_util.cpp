/*
 * Checks and converts JavaScript values for native functions, and decides what happens to
 * exceptions at the border between C++ and JavaScript. ArgReader reads arguments one after another
 * and latches the first failure, so a caller can do several reads and test the outcome once. The
 * throwing helpers differ in what they do with an exception already pending: ThrowTypeError
 * replaces it, ThrowInternalError leaves it, and ReportUncaughtException takes it away and passes
 * it to the host.
 */
#include "napi_util.h"

#include <atomic>
#include <cstdlib>

namespace fd_addon {

// Asks for the length first and then copies, so text of any size fits. The length is in UTF-8
// bytes, not characters: "é" counts 2.
std::optional<std::string> StringValue(napi_env env, napi_value value) {
  if (value == nullptr) return std::nullopt;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_string) return std::nullopt;
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::nullopt;
  std::string text(length, '\0');
  size_t copied = 0;
  // Node-API wants room for a closing NUL, hence length + 1; std::string already keeps that extra
  // byte after its text.
  if (napi_get_value_string_utf8(env, value, text.data(), length + 1, &copied) != napi_ok) return std::nullopt;
  text.resize(copied);
  return text;
}

// The pending exception has to be cleared first, because Node-API refuses to throw while one is
// pending.
void ThrowTypeError(napi_env env, const std::string& message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value dropped = nullptr;
    napi_get_and_clear_last_exception(env, &dropped);
  }
  napi_throw_type_error(env, nullptr, message.c_str());
}

// An exception that is already pending says more about the cause than this general message, so it
// is kept.
void ThrowInternalError(napi_env env, const char* name) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  napi_throw_error(env, nullptr, (std::string(name) + ": internal error").c_str());
}

// The exception must be taken off the environment before it can be handed over as a value; with
// none pending this does nothing.
void ReportUncaughtException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value error = nullptr;
  if (napi_get_and_clear_last_exception(env, &error) != napi_ok || error == nullptr) return;
  // Fails only where the environment is going away; the exception is then dropped.
  (void)napi_fatal_exception(env, error);
}

void CallFromDelivery(napi_env env, napi_value callback, std::initializer_list<napi_value> args) {
  if (env == nullptr || callback == nullptr) return;
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return;
  napi_value result = nullptr;
  // A call that fails because the environment is shutting down is dropped.
  (void)napi_call_function(env, undefined, callback, args.size(), args.begin(), &result);
  ReportUncaughtException(env);
}

// When the native function lets a C++ exception out, the second lambda supplies the answer: it
// throws the JavaScript Error and returns undefined.
Napi::Value GuardedNative(const Napi::CallbackInfo& info, const char* name,
                          Napi::Value (*native)(const Napi::CallbackInfo&)) {
  napi_env env = info.Env();
  return qyx::Guarded(
      name,
      [&] {
        FaultPoint(name);
        return native(info);
      },
      [&] {
        ThrowInternalError(env, name);
        return info.Env().Undefined();
      });
}

// Only the first failure throws; a later one would otherwise replace its message through
// ThrowTypeError.
void ArgReader::Fail(const std::string& what) {
  if (failed_) return;
  failed_ = true;
  ThrowTypeError(info_.Env(), std::string(function_) + ": " + what);
}

namespace {

// Messages count from 1, so index 0 reads "argument 1".
std::string Position(size_t index) { return "argument " + std::to_string(index + 1); }

napi_valuetype TypeOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (value == nullptr || napi_typeof(env, value, &type) != napi_ok) return napi_undefined;
  return type;
}

}  // namespace

// An argument that was not passed reads as undefined, so it fails like one of the wrong type.
std::optional<std::string> ArgReader::Text(size_t index) {
  if (failed_) return std::nullopt;
  auto text = StringValue(info_.Env(), info_[index]);
  if (!text) Fail(Position(index) + " must be a string");
  return text;
}

// NaN and the infinities are JavaScript numbers and pass; callers that need a range must check it,
// as HandleOf does.
std::optional<double> ArgReader::Number(size_t index) {
  if (failed_) return std::nullopt;
  napi_env env = info_.Env();
  napi_value value = info_[index];
  double number = 0;
  if (TypeOf(env, value) != napi_number || napi_get_value_double(env, value, &number) != napi_ok) {
    Fail(Position(index) + " must be a number");
    return std::nullopt;
  }
  return number;
}

std::optional<Napi::Function> ArgReader::Function(size_t index) {
  if (failed_) return std::nullopt;
  napi_value value = info_[index];
  if (TypeOf(info_.Env(), value) != napi_function) {
    Fail(Position(index) + " must be a function");
    return std::nullopt;
  }
  return Napi::Function(info_.Env(), value);
}

// Doesn't test failed_ itself; TextProperty does so before calling. Functions are accepted because
// they carry properties too.
std::optional<napi_value> ArgReader::Object(size_t index) {
  napi_value value = info_[index];
  napi_valuetype type = TypeOf(info_.Env(), value);
  if (type != napi_object && type != napi_function) {
    Fail(Position(index) + " must be an object");
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> ArgReader::TextProperty(size_t index, const char* name) {
  if (failed_) return std::nullopt;
  auto object = Object(index);
  if (!object) return std::nullopt;
  napi_env env = info_.Env();
  napi_value value = nullptr;
  bool pending = false;
  // A getter or a proxy can throw; the read then fails with that exception pending.
  if (napi_get_named_property(env, *object, name, &value) != napi_ok ||
      napi_is_exception_pending(env, &pending) != napi_ok || pending) {
    Fail(std::string("cannot read property '") + name + "'");
    return std::nullopt;
  }
  // A missing property reads as undefined, so it ends in the "must be a string" error.
  auto text = StringValue(env, value);
  if (!text) Fail(std::string("property '") + name + "' must be a string");
  return text;
}

uint64_t NextHandle() {
  // Never reused, so a stale handle can never name a newer registration.
  static std::atomic<uint64_t> next{1};
  // fetch_add answers the value before the addition, so the first handle is 1 and 0 stays free to
  // mean no handle.
  return next.fetch_add(1);
}

uint64_t HandleOf(double number) {
  // Written as a negated range so that NaN, which fails every comparison, also gives 0. The upper
  // bound is 2^53, below which a double holds each whole number exactly; it also keeps the cast in
  // range.
  if (!(number >= 1 && number < 9007199254740992.0)) return 0;
  return static_cast<uint64_t>(number);
}

// strtod stops at the first character that doesn't fit: "12abc" gives 12, and "abc" gives 0 with
// no error reported.
double TextToNumber(const std::string& text) { return text.empty() ? 0.0 : std::strtod(text.c_str(), nullptr); }

}  // namespace fd_addon
