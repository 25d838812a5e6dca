#include "registry.h"

#include <cstdlib>
#include <memory>
#include <sstream>

#include "libqyx/libqyx.h"
#include "napi_util.h"
#include "trace.h"

namespace fd_addon {
namespace {

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using ArchiveText = std::unique_ptr<char, FreeText>;

std::string FullKey(const std::string& path, const std::string& key) { return path + "\\" + key; }

std::string FormatNumber(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

Napi::Value GetDWord(const Napi::CallbackInfo& info) {
  Trace("GetDWord");
  Napi::Env env = info.Env();
  std::string path = ReadProperty(info[0], "path");
  std::string key = ReadProperty(info[0], "key");
  Trace("path: " + path);
  Trace("key: " + key);
  ArchiveText raw(GetConfig(FullKey(path, key).c_str()));
  if (!raw || *raw == '\0') return Napi::Number::New(env, 0);
  std::string value(raw.get());
  double number = TextToNumber(value);
  Trace(key + ": " + value);
  Trace(FormatNumber(number));
  return Napi::Number::New(env, number);
}

Napi::Value GetString(const Napi::CallbackInfo& info) {
  Trace("GetString");
  Napi::Env env = info.Env();
  std::string path = ReadProperty(info[0], "path");
  std::string key = ReadProperty(info[0], "key");
  Trace("path: " + path);
  Trace("key: " + key);
  if (key == "LogPath") {
    const char* tmp = std::getenv("TMPDIR");
    // Without TMPDIR the system's temporary folder is the one a user expects.
    std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    Trace("LogPath: " + folder);
    return Napi::String::New(env, folder);
  }
  ArchiveText raw(GetConfig(FullKey(path, key).c_str()));
  if (!raw) {
    Trace("GetConfig failed");
    return Napi::String::New(env, "");
  }
  std::string value(raw.get());
  Trace(key + ": " + value);
  return Napi::String::New(env, value);
}

Napi::Value SetRegistry(const Napi::CallbackInfo& info) {
  Trace("SetRegistry");
  Napi::Env env = info.Env();
  std::string path = ReadProperty(info[0], "path");
  std::string key = ReadProperty(info[0], "key");
  std::string type = ReadProperty(info[0], "type");
  std::string value = ReadProperty(info[0], "value");
  Trace("path: " + path);
  Trace("key: " + key);
  Trace("type: " + type);
  // A property that could not be read as text must not reach the file.
  if (env.IsExceptionPending()) return Napi::Number::New(env, -1);
  return Napi::Number::New(env, SetConfig(FullKey(path, key).c_str(), value.c_str()));
}

Napi::Value RequestMutex(const Napi::CallbackInfo& info) {
  Trace("RequestMutex");
  std::string name = ReadText(info[0]);
  return Napi::Number::New(info.Env(), MutexLock(name.c_str()));
}

Napi::Value CloseMutex(const Napi::CallbackInfo& info) {
  Trace("CloseMutex");
  int32_t handle = info[0].As<Napi::Number>().Int32Value();
  MutexUnlock(handle);
  return Napi::Boolean::New(info.Env(), true);
}

}  // namespace fd_addon
