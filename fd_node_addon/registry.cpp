/*
 * Gives JavaScript registry-style access to the configuration and the cross-process lock. The
 * config functions join path and key into one backslash-separated key and pass it to GetConfig or
 * SetConfig. They leave with undefined once ArgReader reports a failure, so the optionals are
 * dereferenced only after that check. The lock functions go on to the archive even when their
 * argument could not be read.
 */
#include "registry.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "libqyx/libqyx.h"
#include "napi_util.h"
#include "trace.h"

namespace fd_addon {
namespace {

// GetConfig's text comes from malloc, so its owner must release it with free; the default deleter
// would call delete on it.
struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using ArchiveText = std::unique_ptr<char, FreeText>;

std::string FullKey(const std::string& path, const std::string& key) { return path + "\\" + key; }

// For trace lines only: the stream keeps six significant digits, so 1234567 is traced as
// 1.23457e+06 while the caller still gets the full number.
std::string FormatNumber(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

Napi::Value GetDWord(const Napi::CallbackInfo& info) {
  Trace("GetDWord");
  Napi::Env env = info.Env();
  ArgReader args(info, "getDWord");
  auto path = args.TextProperty(0, "path");
  auto key = args.TextProperty(0, "key");
  if (args.failed()) return env.Undefined();
  Trace("path: " + *path);
  Trace("key: " + *key);
  ArchiveText raw(GetConfig(FullKey(*path, *key).c_str()));
  // A failed read and an empty stored text both answer 0, without reaching TextToNumber.
  if (!raw || *raw == '\0') return Napi::Number::New(env, 0);
  std::string value(raw.get());
  double number = TextToNumber(value);
  Trace(*key + ": " + value);
  Trace(FormatNumber(number));
  return Napi::Number::New(env, number);
}

Napi::Value GetString(const Napi::CallbackInfo& info) {
  Trace("GetString");
  Napi::Env env = info.Env();
  ArgReader args(info, "getString");
  auto path = args.TextProperty(0, "path");
  auto key = args.TextProperty(0, "key");
  if (args.failed()) return env.Undefined();
  Trace("path: " + *path);
  Trace("key: " + *key);
  // This key is answered from the environment whatever the path is, and never reaches GetConfig.
  if (*key == "LogPath") {
    const char* tmp = std::getenv("TMPDIR");
    // Without TMPDIR the system's temporary folder is the one a user expects.
    std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    Trace("LogPath: " + folder);
    return Napi::String::New(env, folder);
  }
  ArchiveText raw(GetConfig(FullKey(*path, *key).c_str()));
  // JavaScript gets "" both here and for an empty stored text; only the trace line tells the two
  // apart.
  if (!raw) {
    Trace("GetConfig failed");
    return Napi::String::New(env, "");
  }
  std::string value(raw.get());
  Trace(*key + ": " + value);
  return Napi::String::New(env, value);
}

Napi::Value SetRegistry(const Napi::CallbackInfo& info) {
  Trace("SetRegistry");
  Napi::Env env = info.Env();
  ArgReader args(info, "setRegistry");
  auto path = args.TextProperty(0, "path");
  auto key = args.TextProperty(0, "key");
  auto type = args.TextProperty(0, "type");
  auto value = args.TextProperty(0, "value");
  // A property that could not be read as text must not reach the file.
  if (args.failed()) return env.Undefined();
  Trace("path: " + *path);
  Trace("key: " + *key);
  Trace("type: " + *type);
  return Napi::Number::New(env, SetConfig(FullKey(*path, *key).c_str(), value->c_str()));
}

// The lock's name and handle are not used by the archive: a wrong one throws, yet the lock is
// still taken or freed, as when the read gave the empty value.
Napi::Value RequestMutex(const Napi::CallbackInfo& info) {
  Trace("RequestMutex");
  ArgReader args(info, "requestMutex");
  std::string name = args.Text(0).value_or("");
  return Napi::Number::New(info.Env(), MutexLock(name.c_str()));
}

Napi::Value CloseMutex(const Napi::CallbackInfo& info) {
  Trace("CloseMutex");
  ArgReader args(info, "releaseMutex");
  double handle = args.Number(0).value_or(0);
  // Casting NaN, an infinity or a double beyond int's range is undefined, so those become 0 first.
  // The bound is 2^31: 3.9 passes and is cut to 3, while 2147483648 gives 0.
  MutexUnlock(std::isfinite(handle) && std::abs(handle) < 2147483648.0 ? static_cast<int>(handle) : 0);
  return Napi::Boolean::New(info.Env(), true);
}

}  // namespace fd_addon
