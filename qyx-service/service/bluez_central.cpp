// The Bluetooth central over BlueZ: org.bluez's object tree read with GetManagedObjects,
// Device1.Connect, GattCharacteristic1 ReadValue / WriteValue / StartNotify, and the
// PropertiesChanged signals for values, connections and the adapter's power.
//
// sd-bus is not thread-safe: every use of the connection happens under bus_mutex_, on the bus
// thread or briefly on a caller's. Replies and signals are turned into delegate callbacks that
// run on the bus thread after bus_mutex_ is let go, so a delegate may call the central again.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "qyx-service/service/bluetooth_central.h"
#include "qyx-service/service/bluez_objects.h"
#include "qyx/guarded.h"
#include "qyx/logger.h"
#include "qyx/thread_name.h"

namespace qyx::service::bluetooth {
namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
// How long one BlueZ call may take before it counts as failed.
constexpr auto kCallTimeout = std::chrono::seconds(5);
// A connection attempt gets longer: BlueZ pages the peripheral first.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// The D-Bus error name comes first, then its message. Even with both empty the text is ": ", so an
// empty text can stand for success elsewhere.
std::string ErrorText(const sdbus::Error& error) { return error.getName() + ": " + error.getMessage(); }
// Recovers the bus error's name when a general handler caught it; other exceptions have only their
// what().
std::string ErrorText(const std::exception& error) {
  if (const auto* bus = dynamic_cast<const sdbus::Error*>(&error)) return ErrorText(*bus);
  return error.what();
}

// sd-bus takes time-outs as unsigned microseconds, so five seconds become 5000000. The duration
// must not be negative.
uint64_t Usec(std::chrono::microseconds d) { return static_cast<uint64_t>(d.count()); }

// Callers send through callAsync or callSync, and the bus thread in run() reads replies and
// signals and runs the queued callbacks. refresh() replaces the device cache from a full read and
// signals edit it in between. Locks are taken in the order bus_mutex_, then state_mutex_;
// queue_mutex_ is held only to touch the queue, so post() works under either.
class BluezCentral : public Central {
 public:
  explicit BluezCentral(std::string address)
      : address_(std::move(address)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~BluezCentral() override;

  int State() override;
  std::vector<PeripheralInfo> RetrieveConnectedPeripherals(const std::string& service_uuid) override;
  void SetDelegate(std::weak_ptr<CentralDelegate> delegate) override;
  void SetPeripheralDelegate(const std::string& identifier, std::weak_ptr<PeripheralDelegate> delegate) override;
  void SetLinkObserver(LinkObserver observer) override;
  int PeripheralState(const std::string& identifier) override;
  std::string PeripheralName(const std::string& identifier) override;
  void Connect(const std::string& identifier) override;
  void DiscoverServices(const std::string& identifier, const std::vector<std::string>& service_uuids) override;
  void DiscoverCharacteristics(const std::string& identifier, const std::string& service,
                               const std::vector<std::string>& characteristic_uuids) override;
  void SetNotifyValue(const std::string& identifier, const std::string& characteristic) override;
  void ReadValue(const std::string& identifier, const std::string& characteristic) override;
  std::vector<std::string> Services(const std::string& identifier) override;
  qyx::Status Settle() override;
  qyx::Status WriteValue(const std::string& identifier, const std::string& characteristic,
                         const Bytes& value) override;
  CentralBookkeeping Bookkeeping() override;

 private:
  using Callback = std::function<void()>;
  using Reply = std::function<void(sdbus::MethodReply&, const sdbus::Error*)>;
  using Prepare = std::function<void(sdbus::MethodCall&)>;

  // Under bus_mutex_: connects on first use (and again after a failure).
  bool connectedLocked();
  sdbus::IProxy& proxyLocked(const std::string& path);
  // Sends a call whose reply runs `reply` on the bus thread (under bus_mutex_).
  qyx::Status callAsync(const std::string& path, const char* interface, const char* method, const Prepare& prepare,
                        Reply reply, std::chrono::microseconds timeout);
  // Sends a call and waits for its reply on the calling thread (never the bus thread). With
  // `after_callbacks`, it returns only once the callbacks queued before the reply have run.
  qyx::Status callSync(const std::string& path, const char* interface, const char* method, const Prepare& prepare,
                       const std::function<void(sdbus::MethodReply&)>& read, std::chrono::microseconds timeout,
                       bool after_callbacks = false);
  // Reads the whole object tree and refreshes the caches from it.
  std::optional<bluez::Tree> refresh();
  void post(Callback callback);  // runs on the bus thread, outside bus_mutex_
  void wake();
  void run();
  void onSignal(sdbus::Message& message);  // bus thread, under bus_mutex_
  // Bus thread, under bus_mutex_: drops everything kept about a peripheral whose object is gone.
  void forgetLocked(const std::string& identifier);
  void tellLink(const std::string& identifier, bool connected);  // queues the link observer's call
  std::shared_ptr<CentralDelegate> centralDelegate();
  std::shared_ptr<PeripheralDelegate> peripheralDelegate(const std::string& identifier);
  std::string characteristicPath(const std::string& identifier, const std::string& uuid);

  const std::string address_;

  std::mutex bus_mutex_;  // guards the connection, its proxies and matches, and started_
  std::unique_ptr<sdbus::IConnection> connection_;
  // Keyed by object path and reused by later calls on the same object, until forgetLocked drops
  // those of a vanished peripheral.
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::vector<sdbus::Slot> matches_;
  const int wake_fd_;  // wakes the bus thread: a call was sent or a callback queued
  std::thread bus_thread_;
  std::atomic<bool> stopping_{false};
  // Set with stopping_, and shared with the bus thread: a callback in which the last owner lets
  // go destroys this object under the thread's feet, and the thread must then touch nothing of it.
  const std::shared_ptr<std::atomic<bool>> destroyed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::thread::id> bus_thread_id_{};

  std::mutex queue_mutex_;  // guards queue_
  std::deque<Callback> queue_;

  // What the central knows; taken after bus_mutex_ where both are held, never before it.
  std::mutex state_mutex_;
  std::string bluez_owner_;  // unique bus name of org.bluez: signals from anyone else are ignored
  std::map<std::string, bluez::Device> devices_;
  std::map<std::string, std::vector<std::string>> services_;  // peripheral → its FFF0 services
  // Filled together with characteristic_owners_, its inverse: this map finds the path to call, the
  // other names the peripheral and uuid behind a signal's path.
  std::map<std::pair<std::string, std::string>, std::string> characteristics_;  // (peripheral, uuid) → path
  std::map<std::string, std::pair<std::string, std::string>> characteristic_owners_;  // path → (peripheral, uuid)
  std::set<std::string> notifying_;  // characteristic paths whose changes are values
  std::set<std::string> awaiting_services_;  // peripherals whose services are not resolved yet
  std::weak_ptr<CentralDelegate> central_delegate_;
  // Weak, so the central does not keep a delegate alive; an entry whose delegate has died reads as
  // none.
  std::map<std::string, std::weak_ptr<PeripheralDelegate>> peripheral_delegates_;
  LinkObserver link_observer_;
};

// Whether `path` is the object `identifier` or one below it.
bool IsUnder(const std::string& path, const std::string& identifier) {
  // The slash test stops one name from matching a longer one: for /org/bluez/hci0/dev_1, the path
  // /org/bluez/hci0/dev_1/service0 is under it and /org/bluez/hci0/dev_10 is not. A path shorter
  // than the identifier already fails the comparison, so the index stays in range.
  return path.compare(0, identifier.size(), identifier) == 0 &&
         (path.size() == identifier.size() || path[identifier.size()] == '/');
}

BluezCentral::~BluezCentral() {
  // Both flags are set before the wake, so the bus thread sees them once its poll returns.
  stopping_.store(true);
  destroyed_->store(true);
  wake();
  // The last owner may let go inside a callback; the loop then ends by itself on return.
  if (bus_thread_.joinable()) {
    // A thread cannot join itself. The detached thread returns from the callback into run(), which
    // looks at its own copy of destroyed_ before it touches any member.
    if (std::this_thread::get_id() == bus_thread_.get_id()) {
      bus_thread_.detach();
    } else {
      bus_thread_.join();
    }
  }
  std::lock_guard lock(bus_mutex_);
  // Matches and proxies belong to the connection and are released before it. The descriptor is
  // closed last, when no loop polls it any more.
  matches_.clear();
  proxies_.clear();
  connection_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool BluezCentral::connectedLocked() {
  if (connection_) return true;
  // Once destruction has begun, no new connection or thread may be started.
  if (stopping_.load()) return false;
  try {
    // An empty address means the system bus; any other is opened as a bus at that address, which
    // allows a private one.
    connection_ = address_.empty() ? sdbus::createSystemBusConnection()
                                   : sdbus::createSessionBusConnectionWithAddress(address_);
    // The first rule covers property changes of objects at or below /org/bluez; the second covers
    // removals, which the object manager at the root announces.
    for (const char* rule : {"type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                             "path_namespace='/org/bluez'",
                             "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved',"
                             "path='/'"}) {
      // The match lives as long as the returned slot, hence matches_. The handler runs inside
      // processPendingRequest, so on the bus thread with bus_mutex_ held.
      matches_.push_back(connection_->addMatch(rule, [this](sdbus::Message& message) {
        qyx::Guarded("BlueZ signal", [&] { onSignal(message); });
      }));
    }
  } catch (const std::exception& error) {
    QLOG_ERROR("Bluetooth: cannot reach the bus: %s", ErrorText(error).c_str());
    // Drops a half-made set-up, so the next call starts from nothing instead of taking a
    // connection with missing matches for a good one.
    matches_.clear();
    connection_.reset();
    return false;
  }
  // Started only once a connection exists, because run() uses connection_ without a check. The new
  // thread first waits for bus_mutex_, which the caller still holds.
  if (!bus_thread_.joinable()) bus_thread_ = std::thread([this] {
    qyx::NameThisThread("bluez-bus");
    run();
  });
  return true;
}

sdbus::IProxy& BluezCentral::proxyLocked(const std::string& path) {
  // If createProxy throws, the empty slot stays and the next call for this path tries again.
  auto& slot = proxies_[path];
  if (!slot) slot = sdbus::createProxy(*connection_, kBluez, path);
  return *slot;
}

void BluezCentral::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // Wakes add up in the eventfd's counter: three writes before a poll leave 3, and one read sets
  // it back to 0. The write can be refused only when the counter is nearly full, and then the
  // descriptor is readable anyway.
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void BluezCentral::post(Callback callback) {
  {
    std::lock_guard lock(queue_mutex_);
    // Queued before the wake; the other way round the thread could wake, find nothing and sleep
    // again with the callback waiting.
    queue_.push_back(std::move(callback));
  }
  wake();
}

// An error returned here means the call was not sent and `reply` will not run, so callers report
// that failure themselves. `prepare` runs before this returns and may refer to the caller's
// variables. `reply` runs later, so it must own what it uses. Both run under bus_mutex_ and must
// not call the central's sending methods, which would lock it again; replies post such work
// instead.
qyx::Status BluezCentral::callAsync(const std::string& path, const char* interface, const char* method,
                                    const Prepare& prepare, Reply reply, std::chrono::microseconds timeout) {
  {
    std::lock_guard lock(bus_mutex_);
    if (!connectedLocked()) return qyx::Error{"the Bluetooth bus is not reachable"};
    try {
      auto& proxy = proxyLocked(path);
      auto call = proxy.createMethodCall(interface, method);
      if (prepare) prepare(call);
      proxy.callMethod(
          call,
          [reply = std::move(reply)](sdbus::MethodReply& message, const sdbus::Error* error) {
            qyx::Guarded("BlueZ reply", [&] { reply(message, error); });
          },
          Usec(timeout));
    } catch (const std::exception& error) {
      return qyx::Error{ErrorText(error)};
    }
  }
  wake();  // the bus thread polls again, now for this call's reply
  return {};
}

// Turns callAsync into a blocking call: the reply handler fills a shared record and signals it.
// The caller must hold neither bus_mutex_, which is needed to send and to read the reply, nor
// state_mutex_, which other handlers on the bus thread take.
qyx::Status BluezCentral::callSync(const std::string& path, const char* interface, const char* method,
                                   const Prepare& prepare, const std::function<void(sdbus::MethodReply&)>& read,
                                   std::chrono::microseconds timeout, bool after_callbacks) {
  // Waiting here would block the loop that has to read the reply. Before run() has stored its id
  // the value is the empty thread id, which matches no running thread.
  if (std::this_thread::get_id() == bus_thread_id_.load()) {
    return qyx::Error{"a Bluetooth call cannot wait on the Bluetooth callback thread"};
  }
  struct Pending {
    std::mutex mutex;  // guards the fields below; `read` runs under it
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;  // the caller stopped waiting: `read` must not touch its variables
    std::string error;
  };
  // Shared with the handler, so a reply that comes after the caller gave up still finds a live
  // record.
  auto pending = std::make_shared<Pending>();
  auto sent = callAsync(
      path, interface, method, prepare,
      [this, pending, read, after_callbacks](sdbus::MethodReply& reply, const sdbus::Error* error) {
        std::string text;
        {
          std::lock_guard lock(pending->mutex);
          // Checked under the same mutex that the caller holds when it sets the flag, so `read`
          // has either finished before the caller leaves or does not start at all.
          if (pending->abandoned) return;
          if (error != nullptr) {
            text = ErrorText(*error);
          } else {
            try {
              if (read) read(reply);
            } catch (const std::exception& e) {
              text = "malformed reply: " + ErrorText(e);
            }
          }
        }
        // Only this step sets `done`. `read` may already have run, but the caller stays blocked
        // until the result is marked finished here.
        auto finish = [pending, text = std::move(text)] {
          std::lock_guard lock(pending->mutex);
          pending->done = true;
          pending->error = text;
          pending->done_cv.notify_all();
        };
        // Queued behind the callbacks of everything that came before the reply.
        if (after_callbacks) {
          post(std::move(finish));
        } else {
          finish();
        }
      },
      timeout);
  if (!sent.ok()) return sent;
  std::unique_lock lock(pending->mutex);
  // The bus gives up at `timeout` and answers with an error; the margin only covers a stuck loop.
  if (!pending->done_cv.wait_for(lock, timeout + std::chrono::seconds(1), [&] { return pending->done; })) {
    pending->abandoned = true;
    return qyx::Error{"no answer from BlueZ", qyx::ErrorKind::kTimeout};
  }
  if (!pending->error.empty()) return qyx::Error{pending->error};
  return {};
}

std::optional<bluez::Tree> BluezCentral::refresh() {
  // Decoded on the bus thread: the reply's values never leave it.
  bluez::Tree tree;
  std::string owner;
  // The lambda fills this function's variables by reference, which works because callSync either
  // waits for it or marks the call abandoned.
  auto status = callSync(
      "/", kObjectManager, "GetManagedObjects", nullptr,
      [&](sdbus::MethodReply& reply) {
        bluez::ManagedObjects objects;
        reply >> objects;
        tree = bluez::DecodeManagedObjects(objects);
        owner = reply.getSender();
      },
      kCallTimeout);
  // On failure the caches and the known owner stay as they were.
  if (!status.ok()) {
    QLOG_DEBUG("Bluetooth: GetManagedObjects failed: %s", status.error().c_str());
    return std::nullopt;
  }
  // Locked only after the call has returned. Recording the sender opens the gate for signals:
  // until the first successful read bluez_owner_ is empty and onSignal drops everything.
  std::lock_guard lock(state_mutex_);
  bluez_owner_ = owner;
  // A full replacement, so devices missing from the new tree leave this cache. Services,
  // characteristics and delegates are kept until forgetLocked.
  devices_.clear();
  for (const auto& device : tree.devices) devices_[device.path] = device;
  return tree;
}

// Asks the bus each time and may block. On the callback thread the underlying call is refused, so
// the answer there is kCentralUnknown.
int BluezCentral::State() {
  auto tree = refresh();
  if (!tree || tree->adapters.empty()) return kCentralUnknown;
  // The first adapter in the tree decides: powered gives 5, not powered gives 4, whatever further
  // adapters say.
  return tree->adapters.front().powered ? kCentralPoweredOn : kCentralPoweredOff;
}

// Reads the tree afresh instead of using the cache. The result is empty both when nothing matches
// and when the read fails, so a caller cannot tell the two apart.
std::vector<PeripheralInfo> BluezCentral::RetrieveConnectedPeripherals(const std::string& service_uuid) {
  std::vector<PeripheralInfo> out;
  auto tree = refresh();
  if (!tree) return out;
  const std::string wanted = bluez::Lower(service_uuid);
  for (const auto& device : tree->devices) {
    if (!device.connected) continue;
    // An exact comparison against the lower-cased uuid, so the decoded uuids have to be in lower
    // case too.
    if (std::find(device.uuids.begin(), device.uuids.end(), wanted) == device.uuids.end()) continue;
    // The object path serves as the identifier, and the other methods use it directly as the path
    // of their calls.
    out.push_back({device.path, device.name, kPeripheralConnected});
  }
  return out;
}

void BluezCentral::SetDelegate(std::weak_ptr<CentralDelegate> delegate) {
  std::lock_guard lock(state_mutex_);
  // Queued callbacks look the delegate up when they run, so one queued before this change reaches
  // the new delegate, or nobody after a clear.
  central_delegate_ = std::move(delegate);
}

void BluezCentral::SetPeripheralDelegate(const std::string& identifier, std::weak_ptr<PeripheralDelegate> delegate) {
  std::lock_guard lock(state_mutex_);
  peripheral_delegates_[identifier] = std::move(delegate);
}

void BluezCentral::SetLinkObserver(LinkObserver observer) {
  std::lock_guard lock(state_mutex_);
  // The bus thread may be inside a copy of the old observer when this returns. What an observer
  // captures must therefore outlive the call or be held weakly.
  link_observer_ = std::move(observer);
}

void BluezCentral::tellLink(const std::string& identifier, bool connected) {
  post([this, identifier, connected] {
    LinkObserver observer;
    {
      std::lock_guard lock(state_mutex_);
      // Copied out so that the observer runs without state_mutex_; otherwise an observer asking
      // for PeripheralState would lock it twice.
      observer = link_observer_;
    }
    if (observer) observer(identifier, connected);
  });
}

CentralBookkeeping BluezCentral::Bookkeeping() {
  CentralBookkeeping out;
  {
    std::lock_guard lock(bus_mutex_);
    // The root proxy serves GetManagedObjects and stays for the connection's life, so it is left
    // out: four proxies with "/" among them count as three.
    out.proxies = proxies_.size() - proxies_.count("/");
  }
  // The two locks are taken one after the other, so the proxy count and the rest can belong to
  // slightly different moments.
  std::lock_guard lock(state_mutex_);
  out.devices = devices_.size();
  out.peripheral_delegates = peripheral_delegates_.size();
  out.services = services_.size();
  out.characteristics = characteristics_.size();
  out.characteristic_owners = characteristic_owners_.size();
  out.notifying = notifying_.size();
  out.awaiting_services = awaiting_services_.size();
  return out;
}

// Called with bus_mutex_ held because it erases proxies; state_mutex_ follows in the usual order.
// Peripheral callbacks still queued find no delegate afterwards and do nothing.
void BluezCentral::forgetLocked(const std::string& identifier) {
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    it = IsUnder(it->first, identifier) ? proxies_.erase(it) : std::next(it);
  }
  std::lock_guard lock(state_mutex_);
  devices_.erase(identifier);
  services_.erase(identifier);
  awaiting_services_.erase(identifier);
  peripheral_delegates_.erase(identifier);
  for (auto it = characteristics_.begin(); it != characteristics_.end();) {
    it = it->first.first == identifier ? characteristics_.erase(it) : std::next(it);
  }
  for (auto it = characteristic_owners_.begin(); it != characteristic_owners_.end();) {
    // Matches by recorded owner or by path, so an entry goes even if only one of the two names
    // this peripheral.
    it = it->second.first == identifier || IsUnder(it->first, identifier) ? characteristic_owners_.erase(it)
                                                                          : std::next(it);
  }
  for (auto it = notifying_.begin(); it != notifying_.end();) {
    it = IsUnder(*it, identifier) ? notifying_.erase(it) : std::next(it);
  }
}

std::shared_ptr<CentralDelegate> BluezCentral::centralDelegate() {
  std::lock_guard lock(state_mutex_);
  // The strong reference keeps the delegate alive through its callback, and the mutex is let go
  // before the caller uses it. If it turns out to be the last reference, the delegate is destroyed
  // on the bus thread.
  return central_delegate_.lock();
}

std::shared_ptr<PeripheralDelegate> BluezCentral::peripheralDelegate(const std::string& identifier) {
  std::lock_guard lock(state_mutex_);
  auto it = peripheral_delegates_.find(identifier);
  // Null for a peripheral without a delegate as well as for a delegate that has died.
  return it == peripheral_delegates_.end() ? nullptr : it->second.lock();
}

int BluezCentral::PeripheralState(const std::string& identifier) {
  std::lock_guard lock(state_mutex_);
  auto it = devices_.find(identifier);
  // An unknown identifier reads as disconnected.
  return it != devices_.end() && it->second.connected ? kPeripheralConnected : kPeripheralDisconnected;
}

std::string BluezCentral::PeripheralName(const std::string& identifier) {
  std::lock_guard lock(state_mutex_);
  auto it = devices_.find(identifier);
  return it == devices_.end() ? "" : it->second.name;
}

void BluezCentral::Connect(const std::string& identifier) {
  auto sent = callAsync(
      identifier, bluez::kDeviceInterface, "Connect", nullptr,
      [this, identifier](sdbus::MethodReply&, const sdbus::Error* error) {
        // BlueZ answers AlreadyConnected for a link the system holds already: that is a connection.
        const bool connected = error == nullptr || error->getName() == "org.bluez.Error.AlreadyConnected";
        // An empty text marks success from here on, AlreadyConnected included.
        std::string text = connected ? "" : ErrorText(*error);
        if (connected) {
          // Noted before the callback is queued, so a delegate that asks for PeripheralState in
          // DidConnectPeripheral sees the peripheral as connected, even if the property signal has
          // not been read yet.
          std::lock_guard lock(state_mutex_);
          if (auto it = devices_.find(identifier); it != devices_.end()) it->second.connected = true;
        }
        // The reply handler holds bus_mutex_, and a delegate that called the central from there
        // would lock it twice.
        post([this, identifier, text] {
          auto delegate = centralDelegate();
          if (!delegate) return;
          if (text.empty()) {
            delegate->DidConnectPeripheral(identifier);
          } else {
            delegate->DidFailToConnectPeripheral(identifier, text);
          }
        });
      },
      kConnectTimeout);
  if (!sent.ok()) {
    // A call that could not be sent is reported through the same callback, queued so that the
    // delegate does not run on the caller's thread inside Connect.
    post([this, identifier, error = sent.error()] {
      if (auto delegate = centralDelegate()) delegate->DidFailToConnectPeripheral(identifier, error);
    });
  }
}

void BluezCentral::DiscoverServices(const std::string& identifier, const std::vector<std::string>& service_uuids) {
  // BlueZ discovers services by itself once connected; this reads what it found, or waits for
  // ServicesResolved when it is still at it.
  auto tree = refresh();
  std::string error = tree ? "" : "cannot read the services of " + identifier;
  bool resolved = false;
  std::vector<std::string> found;
  if (tree) {
    for (const auto& device : tree->devices) {
      if (device.path == identifier) resolved = device.services_resolved;
    }
    for (const auto& service : tree->services) {
      if (service.device != identifier) continue;
      for (const auto& uuid : service_uuids) {
        if (service.uuid == bluez::Lower(uuid)) found.push_back(service.path);
      }
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    // Stored before the callback is queued, since a delegate told of the discovery reads the
    // result through Services(). A resolved peripheral with no matching service is a success with
    // an empty list.
    services_[identifier] = found;
    // No callback is queued in this case: onSignal sends it when ServicesResolved turns true for
    // this peripheral. A failed read has an error to report and does not wait.
    if (tree && !resolved) {
      awaiting_services_.insert(identifier);
      return;
    }
  }
  post([this, identifier, error] {
    if (auto delegate = peripheralDelegate(identifier)) delegate->DidDiscoverServices(identifier, error);
  });
}

std::vector<std::string> BluezCentral::Services(const std::string& identifier) {
  std::lock_guard lock(state_mutex_);
  auto it = services_.find(identifier);
  // The ids are object paths, the form DiscoverCharacteristics expects as its `service`.
  return it == services_.end() ? std::vector<std::string>{} : it->second;
}

// Also blocks for a fresh tree. A uuid that is not found is no error: asked for three and finding
// two, it reports two with an empty error, and the delegate has to check the list.
void BluezCentral::DiscoverCharacteristics(const std::string& identifier, const std::string& service,
                                           const std::vector<std::string>& characteristic_uuids) {
  auto tree = refresh();
  std::string error = tree ? "" : "cannot read the characteristics of " + identifier;
  std::vector<std::string> found;
  if (tree) {
    std::lock_guard lock(state_mutex_);
    for (const auto& characteristic : tree->characteristics) {
      if (characteristic.service != service) continue;
      for (const auto& uuid : characteristic_uuids) {
        if (characteristic.uuid != bluez::Lower(uuid)) continue;
        found.push_back(characteristic.uuid);
        // Both maps are written in one locked step, so a path that can be called can also be
        // traced back. Should a uuid occur twice in the service, the later path is the one used
        // for calls.
        characteristics_[{identifier, characteristic.uuid}] = characteristic.path;
        characteristic_owners_[characteristic.path] = {identifier, characteristic.uuid};
      }
    }
  }
  post([this, identifier, found, error] {
    if (auto delegate = peripheralDelegate(identifier)) delegate->DidDiscoverCharacteristics(identifier, found, error);
  });
}

std::string BluezCentral::characteristicPath(const std::string& identifier, const std::string& uuid) {
  std::lock_guard lock(state_mutex_);
  auto it = characteristics_.find({identifier, bluez::Lower(uuid)});
  // Empty until DiscoverCharacteristics has found this uuid for the peripheral, and again after
  // forgetLocked. Lower-casing lets callers pass the uuid in any case.
  return it == characteristics_.end() ? "" : it->second;
}

void BluezCentral::SetNotifyValue(const std::string& identifier, const std::string& characteristic) {
  const std::string path = characteristicPath(identifier, characteristic);
  const std::string uuid = bluez::Lower(characteristic);
  // Shared by the three ways this can finish: unknown characteristic, call not sent, and BlueZ's
  // reply. It may run after this method has returned, so it holds copies. In the reply it runs
  // under bus_mutex_ and then takes state_mutex_, which is the permitted order.
  auto answer = [this, identifier, uuid, path](const std::string& error) {
    if (!error.empty() && !path.empty()) {
      // A characteristic that does not notify: its changed values are not taken as notifications.
      std::lock_guard lock(state_mutex_);
      notifying_.erase(path);
    }
    post([this, identifier, uuid, error] {
      if (auto delegate = peripheralDelegate(identifier)) delegate->DidUpdateNotificationState(identifier, uuid, error);
    });
  };
  if (path.empty()) return answer("unknown characteristic " + characteristic);
  {
    std::lock_guard lock(state_mutex_);
    // Marked before StartNotify is sent: a first value can arrive ahead of the reply, and onSignal
    // drops values of paths not in this set. A failure takes the mark back in `answer`.
    notifying_.insert(path);
  }
  auto sent = callAsync(
      path, bluez::kCharacteristicInterface, "StartNotify", nullptr,
      [answer](sdbus::MethodReply&, const sdbus::Error* error) { answer(error ? ErrorText(*error) : ""); },
      kCallTimeout);
  if (!sent.ok()) answer(sent.error());
}

// Each way through ends in one `deliver`, with a value or an error text, so the device gets its
// answer for a failed read too.
void BluezCentral::ReadValue(const std::string& identifier, const std::string& characteristic) {
  const std::string path = characteristicPath(identifier, characteristic);
  const std::string uuid = bluez::Lower(characteristic);
  auto deliver = [this, identifier, uuid](Bytes value, std::string error) {
    post([this, identifier, uuid, value = std::move(value), error = std::move(error)] {
      if (auto delegate = peripheralDelegate(identifier))
        delegate->DidUpdateValueForCharacteristic(identifier, uuid, value, error);
    });
  };
  if (path.empty()) return deliver({}, "unknown characteristic " + characteristic);
  auto sent = callAsync(
      path, bluez::kCharacteristicInterface, "ReadValue",
      [](sdbus::MethodCall& call) { call << std::map<std::string, sdbus::Variant>{}; },
      [deliver](sdbus::MethodReply& reply, const sdbus::Error* error) {
        if (error != nullptr) return deliver({}, ErrorText(*error));
        std::string type, contents;
        // The type is checked before extracting, because reading a mismatched type throws and
        // would leave the handler before `deliver` had told the delegate.
        reply.peekType(type, contents);
        if (type != "a" || contents != "y") return deliver({}, "malformed ReadValue reply");
        Bytes value;
        reply >> value;
        // An oversized value is turned into an error, not cut short, so a delegate does not get
        // part of a value as if it were whole.
        if (value.size() > bluez::kMaxValueBytes) return deliver({}, "ReadValue reply too long");
        deliver(std::move(value), "");
      },
      kCallTimeout);
  if (!sent.ok()) deliver({}, sent.error());
}

// Returns once the callbacks queued ahead of the ping's answer have run, because the last argument
// puts the completion itself into the queue. A callback that blocks too long makes this time out,
// and on the callback thread it is refused.
qyx::Status BluezCentral::Settle() {
  // Messages from one sender arrive in the order sent: once BlueZ's answer to a ping is read,
  // every value it sent before has been read too, and its callback is queued before ours.
  return callSync("/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, kCallTimeout, true);
}

qyx::Status BluezCentral::WriteValue(const std::string& identifier, const std::string& characteristic,
                                     const Bytes& value) {
  const std::string path = characteristicPath(identifier, characteristic);
  // Nothing is sent, and only the returned status tells of it; the delegate gets no callback.
  if (path.empty()) return qyx::Error{"unknown characteristic " + characteristic};
  auto status = callSync(
      path, bluez::kCharacteristicInterface, "WriteValue",
      [&value](sdbus::MethodCall& call) {
        // The "request" type asks for a write that the peripheral acknowledges, so the reply
        // reports whether the write was accepted.
        call << value << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string("request"))}};
      },
      nullptr, kCallTimeout);
  // The delegate hears the same outcome as the caller, but later and on the bus thread, so it may
  // come after this method has returned.
  post([this, identifier, error = status.ok() ? std::string() : status.error()] {
    if (auto delegate = peripheralDelegate(identifier)) delegate->DidWriteValueForCharacteristic(identifier, error);
  });
  return status;
}

// Splits the two matched signals by member name, then property changes by interface. It updates
// the caches at once and only queues what delegates and the observer are to hear, since bus_mutex_
// is held throughout.
void BluezCentral::onSignal(sdbus::Message& message) {
  const std::string sender = message.getSender();
  const std::string path = message.getPath();
  {
    std::lock_guard lock(state_mutex_);
    // Only org.bluez speaks for Bluetooth objects; anything else on the bus is not listened to.
    if (bluez_owner_.empty() || sender != bluez_owner_) return;
  }
  if (message.getMemberName() == "InterfacesRemoved") {
    sdbus::ObjectPath removed;
    std::vector<std::string> interfaces;
    message >> removed >> interfaces;
    // A removal that does not include the device interface, such as that of a single
    // characteristic, does not mean the peripheral is gone.
    if (std::find(interfaces.begin(), interfaces.end(), bluez::kDeviceInterface) == interfaces.end()) return;
    const std::string identifier = removed;
    bool was_connected = false;
    {
      std::lock_guard lock(state_mutex_);
      auto it = devices_.find(identifier);
      // Read before forgetLocked erases the entry; afterwards nobody could tell whether a
      // disconnection has to be reported.
      was_connected = it != devices_.end() && it->second.connected;
    }
    // The object is gone for good: nothing about it is kept, so plug cycles do not pile up.
    forgetLocked(identifier);
    if (!was_connected) return;
    // This goes to the central's delegate, which forgetLocked leaves in place, unlike the
    // peripheral's own.
    post([this, identifier] {
      if (auto delegate = centralDelegate()) delegate->DidDisconnectPeripheral(identifier, "");
    });
    tellLink(identifier, false);
    return;
  }
  std::string interface;
  bluez::Properties changed;
  // The signal's third part, the names of invalidated properties, is not read.
  message >> interface >> changed;
  if (interface == bluez::kCharacteristicInterface) {
    std::pair<std::string, std::string> owner;
    {
      std::lock_guard lock(state_mutex_);
      // Values of characteristics read on request arrive with the read's reply, not here.
      if (notifying_.count(path) == 0) return;
      auto it = characteristic_owners_.find(path);
      if (it == characteristic_owners_.end()) return;
      owner = it->second;
    }
    auto value = bluez::ValueProperty(changed);
    // Changes of other properties of the characteristic come this way too and are ignored
    // silently; only an unusable "Value" is logged.
    if (!value) {
      if (changed.count("Value") != 0) QLOG_DEBUG("Bluetooth: a malformed value of %s was dropped", path.c_str());
      return;
    }
    post([this, owner, value = std::move(*value)] {
      if (auto delegate = peripheralDelegate(owner.first))
        delegate->DidUpdateValueForCharacteristic(owner.first, owner.second, value, "");
    });
  } else if (interface == bluez::kDeviceInterface) {
    bool lost = false;
    bool back = false;
    bool resolved = false;
    {
      std::lock_guard lock(state_mutex_);
      auto it = devices_.find(path);
      // Only devices seen by an earlier refresh() are followed; a change to any other is ignored.
      if (it == devices_.end()) return;
      // The state before and after the update gives the transition: true to false is `lost`, false
      // to true is `back`. A signal about another property leaves both false, so nobody is told of
      // a link change.
      const bool was_connected = it->second.connected;
      bluez::ApplyDeviceProperties(it->second, changed);
      lost = was_connected && !it->second.connected;
      back = !was_connected && it->second.connected;
      // The erase runs only when services are resolved and yields 1 only for a peripheral that was
      // waiting, so one wait brings one discovery callback even if the property is announced
      // again.
      if (it->second.services_resolved && awaiting_services_.erase(path) > 0) resolved = true;
    }
    if (resolved) {
      // Read again off the bus thread's lock: the services BlueZ has just resolved.
      post([this, path] {
        // Sent asynchronously because refresh() would be refused on this thread. The enclosing
        // post is needed as well, since callAsync locks bus_mutex_, which onSignal's caller holds.
        auto sent = callAsync(
            "/", kObjectManager, "GetManagedObjects", nullptr,
            [this, path](sdbus::MethodReply& reply, const sdbus::Error* error) {
              std::vector<std::string> found;
              if (error == nullptr) {
                bluez::ManagedObjects objects;
                reply >> objects;
                for (const auto& service : bluez::DecodeManagedObjects(objects).services) {
                  // The uuids passed to DiscoverServices are not kept while waiting, so this path
                  // looks for the one service the transport uses.
                  if (service.device == path && service.uuid == kServiceUUID) found.push_back(service.path);
                }
              }
              {
                std::lock_guard lock(state_mutex_);
                // Stored before the callback is queued, as in DiscoverServices. After an error the
                // list is empty.
                services_[path] = found;
              }
              std::string text = error ? ErrorText(*error) : "";
              post([this, path, text] {
                if (auto delegate = peripheralDelegate(path)) delegate->DidDiscoverServices(path, text);
              });
            },
            kCallTimeout);
        if (!sent.ok()) {
          // Called directly: this already runs as a queued callback, on the bus thread and without
          // bus_mutex_.
          if (auto delegate = peripheralDelegate(path)) delegate->DidDiscoverServices(path, sent.error());
        }
      });
    }
    if (lost) {
      post([this, path] {
        if (auto delegate = centralDelegate()) delegate->DidDisconnectPeripheral(path, "");
      });
    }
    // At most one of the two is true, so `back` alone gives the direction. On a loss the
    // delegate's callback is queued first and the observer's follows.
    if (lost || back) tellLink(path, back);
  } else if (interface == bluez::kAdapterInterface) {
    auto powered = bluez::BoolProperty(changed, "Powered");
    // Changes of other adapter properties do not carry "Powered" and are of no interest here.
    if (!powered) return;
    post([this, state = *powered ? kCentralPoweredOn : kCentralPoweredOff] {
      if (auto delegate = centralDelegate()) delegate->CentralManagerDidUpdateState(state);
    });
  }
}

void BluezCentral::run() {
  bus_thread_id_.store(std::this_thread::get_id());
  // A copy on this thread's stack, so the flag can still be read after a callback has destroyed
  // the central.
  const std::shared_ptr<std::atomic<bool>> destroyed = destroyed_;
  while (!stopping_.load()) {
    sdbus::IConnection::PollData poll_data{};
    bool broken = false;
    {
      std::lock_guard lock(bus_mutex_);
      try {
        // Handles messages until none is left, running reply handlers and onSignal under the lock.
        // The poll data is taken after that, because handling messages changes what sd-bus waits
        // for.
        while (connection_->processPendingRequest()) {
        }
        poll_data = connection_->getEventLoopPollData();
      } catch (const std::exception& error) {
        QLOG_ERROR("Bluetooth: the bus connection failed: %s", ErrorText(error).c_str());
        broken = true;
      }
    }
    std::deque<Callback> batch;
    {
      std::lock_guard lock(queue_mutex_);
      // Taken as a whole, so callbacks run without the queue's lock. What they post goes into the
      // next round, after this batch, which keeps the order.
      batch.swap(queue_);
    }
    for (auto& callback : batch) {
      // Looked at before each callback, because the one before may have released the central, and
      // the remaining ones capture it.
      if (destroyed->load()) return;
      qyx::Guarded("Bluetooth callback", [&] { callback(); });
    }
    if (destroyed->load()) return;
    if (broken) return;
    std::array<pollfd, 2> fds{pollfd{poll_data.fd, poll_data.events, 0}, pollfd{wake_fd_, POLLIN, 0}};
    int timeout_ms = -1;
    // The largest value means no deadline. Any other is an absolute time on the monotonic clock in
    // microseconds, so the current time has to be subtracted.
    if (poll_data.timeout_usec != std::numeric_limits<uint64_t>::max()) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_usec =
          static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
      // A deadline already past gives 0; the plain unsigned subtraction would wrap to a huge wait.
      const uint64_t left = poll_data.timeout_usec > now_usec ? poll_data.timeout_usec - now_usec : 0;
      // Rounded up: 1500 microseconds become 2 ms, where 1 ms would wake the loop before the
      // deadline and make it spin. The cap of 60000 keeps the value within an int and costs only
      // an extra round.
      timeout_ms = static_cast<int>(std::min<uint64_t>((left + 999) / 1000, 60000));
    }
    {
      std::lock_guard lock(queue_mutex_);
      // Callbacks posted while the batch ran are due now, so the poll only looks and does not
      // sleep.
      if (!queue_.empty()) timeout_ms = 0;
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count = 0;
      // Sets the counter back to zero; left unread, the descriptor would stay readable and each
      // later poll would return at once.
      [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
    }
  }
}

std::mutex g_default_mutex;  // guards g_default
std::shared_ptr<Central> g_default;

}  // namespace

std::shared_ptr<Central> MakeBluezCentral(const std::string& address) {
  // Touches no bus yet, so an unreachable one shows up only in the answers of later calls.
  return std::make_shared<BluezCentral>(address);
}

void SetDefaultCentral(std::shared_ptr<Central> central) {
  std::lock_guard lock(g_default_mutex);
  g_default = std::move(central);
}

std::shared_ptr<Central> DefaultCentral() {
  std::lock_guard lock(g_default_mutex);
  // Returns a shared owner, so a transport keeps its central alive even after SetDefaultCentral
  // has put another in its place.
  return g_default;
}

}  // namespace qyx::service::bluetooth
