/*
 * Turns the archive's JSON text of attached devices into a JavaScript array of plain objects. Both
 * exported functions run BuildList with their own ListSource row, which picks the fetch function,
 * the trace texts and whether serial numbers are copied. Null, unparsable, non-array or empty text
 * gives an empty array, so JavaScript cannot tell a failed fetch from no devices.
 */
#include "device_lists.h"

#include <json/json.h>

#include <cstdlib>
#include <string>

#include "libqyx/libqyx.h"
#include "trace.h"

namespace fd_addon {
namespace {

// The add-on's reading of a member as text: strings as they are, numbers and booleans as the
// JSON library writes them, anything else empty.
std::string MemberText(const Json::Value& element, const char* name) {
  // Named lookup needs an object; an element such as 5 gives "" for each member.
  if (!element.isObject()) return "";
  const Json::Value& member = element[name];
  if (member.isNull() || member.isArray() || member.isObject()) return "";
  return member.asString();
}

struct ListSource {
  char* (*fetch)();
  const char* trace;
  const char* prefix;
  bool serials;  // the USB list also carries deviceSN and dongleSN
};

constexpr ListSource kUsbList{&GetUsbDevices, "NapiWarpGetConnectUsbDeviceList", "usb device response_string: ", true};
constexpr ListSource kBtList{&GetBluetoothDevices, "NapiWarpGetConnectBtDeviceList", "bt device string: ", false};

Napi::Value BuildList(const Napi::CallbackInfo& info, const ListSource& source) {
  Trace(source.trace);
  Napi::Env env = info.Env();
  Napi::Array result = Napi::Array::New(env);
  char* raw = source.fetch();
  std::string text = raw != nullptr ? raw : "";
  // The fetched text is malloc'd and owned here; free accepts the null of a failed fetch.
  std::free(raw);
  Trace(source.prefix + text);
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(text, root) || !root.isArray() || root.empty()) return result;
  for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
    const Json::Value& element = root[i];
    Napi::Object object = Napi::Object::New(env);
    object.Set("vidpid", Napi::String::New(env, MemberText(element, "vidpid")));
    if (source.serials) {
      object.Set("deviceSN", Napi::String::New(env, MemberText(element, "deviceSN")));
      std::string dongle = MemberText(element, "dongleSN");
      // dongleSN is left out when empty, while vidpid is set even as "".
      if (!dongle.empty()) object.Set("dongleSN", Napi::String::New(env, dongle));
    }
    result.Set(i, object);
  }
  return result;
}

}  // namespace

Napi::Value NapiWarpGetConnectUsbDeviceList(const Napi::CallbackInfo& info) { return BuildList(info, kUsbList); }

Napi::Value NapiWarpGetConnectBtDeviceList(const Napi::CallbackInfo& info) { return BuildList(info, kBtList); }

}  // namespace fd_addon
