#pragma once
// Routes device and wake-up notifications from the bus thread to JavaScript callbacks, through
// one thread-safe function per registration.
#include <napi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fd_addon {

// One queued delivery: a device message, or a wake-up when message is empty.
struct Delivery {
  std::optional<std::string> message;
};

void RunDelivery(Napi::Env env, Napi::Function callback, std::nullptr_t* context, Delivery* delivery);
using DeliveryTsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, Delivery, RunDelivery>;

class CallbackItem {
 public:
  CallbackItem(Napi::Env env, Napi::Function callback);
  ~CallbackItem();
  CallbackItem(const CallbackItem&) = delete;
  CallbackItem& operator=(const CallbackItem&) = delete;

  void Call(const std::string& message);
  void WakeUp();
  napi_env env() const { return env_; }
  bool created() const { return has_tsfn_; }

 private:
  void Queue(std::unique_ptr<Delivery> delivery);

  DeliveryTsfn tsfn_;
  bool has_tsfn_ = false;
  napi_env env_ = nullptr;  // the JavaScript environment that registered it
};

// Builds a plain object from a JSON object's string, boolean and number members.
Napi::Object FromJsonToObject(Napi::Env env, const std::string& json_object_text, bool* ok);

// The bus thread delivers through the thread-safe functions outside callbacks_mutex_: it takes
// its own references to the registrations under the lock and calls them after leaving it. Clear
// waits for such deliveries to end, so no thread-safe function of a departing environment is
// reached after Clear returns.
class DeviceWatcher {
 public:
  using Set = std::map<uint64_t, std::shared_ptr<CallbackItem>>;

  // Each answers the new handle, or 0 when no thread-safe function could be made.
  uint64_t AddBtCallback(Napi::Env env, Napi::Function callback) { return Add(bt_callbacks_, env, callback); }
  uint64_t AddUSBCallback(Napi::Env env, Napi::Function callback) { return Add(usb_callbacks_, env, callback); }
  uint64_t AddSystemEventCallback(Napi::Env env, Napi::Function callback) {
    return Add(system_callbacks_, env, callback);
  }
  void RemoveBtCallback(uint64_t handle) { Remove(bt_callbacks_, handle); }
  void RemoveUSBCallback(uint64_t handle) { Remove(usb_callbacks_, handle); }
  void RemoveSystemEventCallback(uint64_t handle) { Remove(system_callbacks_, handle); }

  void Report(const std::string& message);
  void WakeUp();
  void Start();
  // Destroys the registrations made from env, or all of them when env is null (an environment's
  // clean-up: its thread-safe functions must not be reached once it is gone).
  void Clear(napi_env env);

 private:
  uint64_t Add(Set& set, Napi::Env env, Napi::Function callback);
  void Remove(Set& set, uint64_t handle);

  // The registrations to deliver to now, counted as a delivery in flight until Leave.
  std::vector<std::shared_ptr<CallbackItem>> Enter(const Set& set);
  void Leave();
  // One delivery in flight: its own references to the registrations, dropped before it ends.
  struct Delivering {
    Delivering(DeviceWatcher& watcher, const Set& set) : watcher(watcher), items(watcher.Enter(set)) {}
    ~Delivering() {
      items.clear();  // a registration removed meanwhile is released here, before Clear goes on
      watcher.Leave();
    }
    Delivering(const Delivering&) = delete;
    Delivering& operator=(const Delivering&) = delete;
    DeviceWatcher& watcher;
    std::vector<std::shared_ptr<CallbackItem>> items;
  };

  std::mutex callbacks_mutex_;  // guards the three sets and deliveries_
  std::condition_variable deliveries_done_;
  int deliveries_ = 0;  // deliveries running outside the lock
  Set bt_callbacks_;
  Set usb_callbacks_;
  Set system_callbacks_;
};

// Set once by module initialisation, after the observers that read it from the bus thread exist.
extern std::atomic<DeviceWatcher*> device_watcher;

Napi::Value RegisterBtChangedEvent(const Napi::CallbackInfo& info);
Napi::Value UnregisterBtChangedEvent(const Napi::CallbackInfo& info);
Napi::Value RegisterUsbChangedEvent(const Napi::CallbackInfo& info);
Napi::Value UnregisterUsbChangedEvent(const Napi::CallbackInfo& info);
Napi::Value RegisterSystemResumeEvent(const Napi::CallbackInfo& info);
Napi::Value UnregisterSystemResumeEvent(const Napi::CallbackInfo& info);
Napi::Value RegisterSystemEvent(const Napi::CallbackInfo& info);
Napi::Value UnregisterSystemEvent(const Napi::CallbackInfo& info);

// Observer bodies; message is absent when the notification carried no text "message".
void on_device_connected(const std::optional<std::string>& message);
void on_device_disconnected(const std::optional<std::string>& message);
void on_device_wakeup();

}  // namespace fd_addon
