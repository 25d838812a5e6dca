/*
 * Answers JavaScript's questions about the host. Language and fonts come from the helpers in
 * tools.h and file existence from stat, while ForkProcess and NapiWarpIsWDLSupported give the
 * fixed answers 0 and false. No state is kept between calls.
 */
#include "system_queries.h"

#include <sys/stat.h>

#include "napi_util.h"
#include "tools.h"
#include "trace.h"

namespace fd_addon {

Napi::Value ForkProcess(const Napi::CallbackInfo& info) {
  Trace("ForkProcess");
  return Napi::Number::New(info.Env(), 0);
}

Napi::Value GetDefaultUILanguage(const Napi::CallbackInfo& info) {
  Trace("GetDefaultUILanguage");
  return Napi::String::New(info.Env(), get_system_language());
}

Napi::Value NapiWarpIsAppExist(const Napi::CallbackInfo& info) {
  Trace("NapiWarpIsAppExist");
  ArgReader args(info, "isAppExist");
  auto text = args.Text(0);
  if (!text) return info.Env().Undefined();
  // The path arrives URL-encoded: "/tmp/a%20b" is looked up as "/tmp/a b", and a literal plus must
  // come as %2B.
  std::string path = urlDecode(*text);
  struct stat st {};
  // A folder counts as existing too; stat follows links, so a dangling link gives false.
  return Napi::Boolean::New(info.Env(), !path.empty() && ::stat(path.c_str(), &st) == 0);
}

Napi::Value GetSystemFonts(const Napi::CallbackInfo& info) {
  Trace("GetSystemFonts");
  Napi::Env env = info.Env();
  std::vector<std::string> names = get_system_font_names();
  Napi::Array result = Napi::Array::New(env, names.size());
  for (size_t i = 0; i < names.size(); ++i) result.Set(static_cast<uint32_t>(i), Napi::String::New(env, names[i]));
  return result;
}

Napi::Value NapiWarpIsWDLSupported(const Napi::CallbackInfo& info) {
  Trace("NapiWarpIsWDLSupported");
  return Napi::Boolean::New(info.Env(), false);
}

}  // namespace fd_addon
