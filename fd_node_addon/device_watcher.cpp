/*
 * Keeps three sets of JavaScript callbacks, for Bluetooth, USB and system events, and feeds them
 * from notifications that arrive on another thread. A notification passes through Report or
 * WakeUp, which copy the matching set under callbacks_mutex_ and queue one Delivery per
 * registration after leaving it. RunDelivery then runs on the JavaScript thread, where it builds
 * the argument and calls the function. Registration hands JavaScript a numeric handle, which the
 * matching unregister function takes back. Clear must run before an environment goes away, and it
 * waits for deliveries still in flight.
 */
#include "device_watcher.h"

#include <json/json.h>

#include <vector>

#include "trace.h"
#include "napi_util.h"

namespace fd_addon {

// While this is null, registering answers 0 and notifications are traced but reach no callback.
std::atomic<DeviceWatcher*> device_watcher{nullptr};

namespace {

// Valid JSON that is not an object, such as [1], is refused too, because the callers look members
// up by name.
bool ParseObject(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), out, &errors)) return false;
  return out->isObject();
}

}  // namespace

void RunDelivery(Napi::Env env, Napi::Function callback, std::nullptr_t*, Delivery* delivery) {
  // Queue gave up ownership when the call was accepted, so this is the only owner and frees the
  // delivery on every return path.
  std::unique_ptr<Delivery> owned(delivery);
  // Without an environment the function is being torn down: the delivery is only freed.
  if (env == nullptr || callback.IsEmpty() || !owned) return;
  GuardedQuiet("device delivery", [&] {
    if (!owned->message) {
      // A wake-up carries no data; the callback receives the string "1", not a number.
      napi_value one = nullptr;
      if (napi_create_string_utf8(env, "1", 1, &one) != napi_ok) return;
      CallFromDelivery(env, callback, {one});
      return;
    }
    bool ok = false;
    Napi::Object object = FromJsonToObject(env, *owned->message, &ok);
    // A failed step (an environment that is shutting down) leaves an exception pending or none.
    if (!ok || env.IsExceptionPending()) {
      ReportUncaughtException(env);
      return;
    }
    CallFromDelivery(env, callback, {object});
  });
}

// Null, array and object members are skipped: {"a":1,"b":null,"c":"x"} becomes {a: 1, c: "x"}.
// When the text is not a JSON object, ok is false and the returned object is empty.
Napi::Object FromJsonToObject(Napi::Env env, const std::string& json_object_text, bool* ok) {
  Json::Value value;
  *ok = ParseObject(json_object_text, &value);
  Napi::Object object = Napi::Object::New(env);
  if (!*ok) return object;
  // getMemberNames gives the names in ascending byte order.
  for (const std::string& name : value.getMemberNames()) {
    const Json::Value& member = value[name];
    if (member.isString()) {
      object.Set(name, Napi::String::New(env, member.asString()));
    } else if (member.isBool()) {
      object.Set(name, Napi::Boolean::New(env, member.asBool()));
    } else if (member.isNumeric()) {
      // JavaScript numbers are doubles, so integers beyond 2^53 may be rounded.
      object.Set(name, Napi::Number::New(env, member.asDouble()));
    }
  }
  return object;
}

CallbackItem::CallbackItem(Napi::Env env, Napi::Function callback) : env_(env) {
  // Queue size 0 means no limit, so BlockingCall does not wait for a slow JavaScript thread. The 1
  // is the initial thread count, which the destructor's single Release gives back.
  tsfn_ = DeliveryTsfn::New(env, callback, "CallbackItem", 0, 1);
  has_tsfn_ = static_cast<napi_threadsafe_function>(tsfn_) != nullptr;
}

CallbackItem::~CallbackItem() {
  if (has_tsfn_) tsfn_.Release();
}

void CallbackItem::Queue(std::unique_ptr<Delivery> delivery) {
  if (!has_tsfn_) return;
  // Ownership passes on only when the call is accepted; otherwise the unique_ptr frees the
  // delivery. RunDelivery may already have deleted it when release runs, which is fine because
  // release does not touch the object.
  if (tsfn_.BlockingCall(delivery.get()) == napi_ok) delivery.release();
}

void CallbackItem::Call(const std::string& message) { Queue(std::make_unique<Delivery>(Delivery{message})); }

void CallbackItem::WakeUp() { Queue(std::make_unique<Delivery>(Delivery{std::nullopt})); }

uint64_t DeviceWatcher::Add(Set& set, Napi::Env env, Napi::Function callback) {
  auto item = std::make_shared<CallbackItem>(env, callback);
  // Nothing is stored for a function that could not be created; the caller sees handle 0.
  if (!item->created()) return 0;
  uint64_t handle = NextHandle();
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  set.emplace(handle, std::move(item));
  return handle;
}

void DeviceWatcher::Remove(Set& set, uint64_t handle) {
  std::shared_ptr<CallbackItem> gone;  // released after the lock is left
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    auto it = set.find(handle);
    // An unknown or already removed handle is ignored. A delivery that copied the set earlier
    // holds its own reference and may still call the item after this returns.
    if (it == set.end()) return;
    gone = std::move(it->second);
    set.erase(it);
  }
}

std::vector<std::shared_ptr<CallbackItem>> DeviceWatcher::Enter(const Set& set) {
  std::vector<std::shared_ptr<CallbackItem>> items;
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  items.reserve(set.size());
  for (const auto& [handle, item] : set) items.push_back(item);
  // Copying and counting share one lock hold, so Clear either sees this delivery or has already
  // emptied its registrations from the set. The count rises last: if reserving memory throws, no
  // count is left that Leave would never take back.
  ++deliveries_;
  return items;
}

void DeviceWatcher::Leave() {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  if (--deliveries_ == 0) deliveries_done_.notify_all();
}

void DeviceWatcher::Report(const std::string& message) {
  Json::Value value;
  if (!ParseObject(message, &value)) return;
  const Json::Value& type = value["connection_type"];
  std::string connection = type.isString() ? type.asString() : "";
  // Only a connection_type of "bluetooth" selects the Bluetooth set; a missing or non-string type
  // falls to USB. The conditional picks a reference only, and the set's contents are read in
  // Enter, under the lock.
  Delivering delivering(*this, connection == "bluetooth" ? bt_callbacks_ : usb_callbacks_);
  // The text is passed on unparsed, since JavaScript objects can be built only on the JavaScript
  // thread; RunDelivery parses it again there.
  for (const auto& item : delivering.items) item->Call(message);
}

void DeviceWatcher::WakeUp() {
  Delivering delivering(*this, system_callbacks_);
  for (const auto& item : delivering.items) item->WakeUp();
}

void DeviceWatcher::Start() { Trace("Start monitoring DeviceWatcher"); }

void DeviceWatcher::Clear(napi_env env) {
  std::vector<std::shared_ptr<CallbackItem>> gone;  // destroyed after the lock is left
  std::unique_lock<std::mutex> lock(callbacks_mutex_);
  // A delivery running now may hold the environment's registrations; they must be done with.
  deliveries_done_.wait(lock, [this] { return deliveries_ == 0; });
  for (Set* set : {&bt_callbacks_, &usb_callbacks_, &system_callbacks_}) {
    for (auto it = set->begin(); it != set->end();) {
      if (env == nullptr || it->second->env() == env) {
        gone.push_back(std::move(it->second));
        it = set->erase(it);
      } else {
        ++it;
      }
    }
  }
}

namespace {

enum class Family { kBt, kUsb, kSystem };

// Answers undefined for an unusable argument or a pending exception, 0 when there is no watcher or
// no thread-safe function, and otherwise the handle.
Napi::Value RegisterIn(const Napi::CallbackInfo& info, Family family, const char* name, const char* js_name) {
  Trace(name);
  Napi::Env env = info.Env();
  ArgReader args(info, js_name);
  auto callback = args.Function(0);
  if (!callback) return env.Undefined();
  DeviceWatcher* watcher = device_watcher.load();
  if (watcher == nullptr) return Napi::Number::New(env, 0);
  uint64_t handle = family == Family::kBt    ? watcher->AddBtCallback(env, *callback)
                    : family == Family::kUsb ? watcher->AddUSBCallback(env, *callback)
                                             : watcher->AddSystemEventCallback(env, *callback);
  if (env.IsExceptionPending()) return env.Undefined();
  return Napi::Number::New(env, static_cast<double>(handle));
}

Napi::Value UnregisterIn(const Napi::CallbackInfo& info, Family family, const char* name, const char* js_name) {
  Trace(name);
  ArgReader args(info, js_name);
  auto raw = args.Number(0);
  if (!raw) return info.Env().Undefined();
  if (DeviceWatcher* watcher = device_watcher.load(); watcher != nullptr) {
    uint64_t handle = HandleOf(*raw);
    if (family == Family::kBt) watcher->RemoveBtCallback(handle);
    if (family == Family::kUsb) watcher->RemoveUSBCallback(handle);
    if (family == Family::kSystem) watcher->RemoveSystemEventCallback(handle);
  }
  // True says only that the argument was a number; an unknown handle gives the same answer.
  return Napi::Boolean::New(info.Env(), true);
}

void ReportMessage(const char* line, const std::optional<std::string>& message) {
  Trace(line);
  if (!message) return;
  Trace("message: " + *message);
  if (DeviceWatcher* watcher = device_watcher.load(); watcher != nullptr) watcher->Report(*message);
}

}  // namespace

Napi::Value RegisterBtChangedEvent(const Napi::CallbackInfo& info) {
  return RegisterIn(info, Family::kBt, "RegisterBtChangedEvent", "registerBtChangedEvent");
}
Napi::Value UnregisterBtChangedEvent(const Napi::CallbackInfo& info) {
  return UnregisterIn(info, Family::kBt, "UnregisterBtChangedEvent", "unregisterBtChangedEvent");
}
Napi::Value RegisterUsbChangedEvent(const Napi::CallbackInfo& info) {
  return RegisterIn(info, Family::kUsb, "RegisterUsbChangedEvent", "registerUsbChangedEvent");
}
Napi::Value UnregisterUsbChangedEvent(const Napi::CallbackInfo& info) {
  return UnregisterIn(info, Family::kUsb, "UnregisterUsbChangedEvent", "unregisterUsbChangedEvent");
}
// Resume and system events share one set, so both kinds of callback get every wake-up, and either
// unregister function accepts a handle from either register function.
Napi::Value RegisterSystemResumeEvent(const Napi::CallbackInfo& info) {
  return RegisterIn(info, Family::kSystem, "RegisterSystemResumeEvent", "registerSystemResumeEvent");
}
Napi::Value UnregisterSystemResumeEvent(const Napi::CallbackInfo& info) {
  return UnregisterIn(info, Family::kSystem, "UnregisterSystemResumeEvent", "unregisterSystemResumeEvent");
}
Napi::Value RegisterSystemEvent(const Napi::CallbackInfo& info) {
  return RegisterIn(info, Family::kSystem, "RegisterSystemEvent", "registerSystemEvent");
}
Napi::Value UnregisterSystemEvent(const Napi::CallbackInfo& info) {
  return UnregisterIn(info, Family::kSystem, "UnregisterSystemEvent", "unregisterSystemEvent");
}

// Connecting and disconnecting take the same path and differ only in the trace line; callbacks
// must tell them apart by the message.
void on_device_connected(const std::optional<std::string>& message) { ReportMessage("device connected", message); }

void on_device_disconnected(const std::optional<std::string>& message) {
  ReportMessage("device disconnected", message);
}

void on_device_wakeup() {
  Trace("device wakeup");
  if (DeviceWatcher* watcher = device_watcher.load(); watcher != nullptr) watcher->WakeUp();
}

}  // namespace fd_addon
