/*
 * Stands in for the hidapi functions and the hot-plug source by forwarding them as JSON lines to
 * the simulator daemon over its unix socket. Enumeration and initialisation use a short connection
 * per request, while each opened device and each hot-plug subscription keeps its own. A hid_device
 * pointer handed out here is only a token, looked up in a shared table that yields a
 * reference-counted handle. Device calls send a request and wait for one reply on that handle;
 * wake and close act from other threads to end such a wait. Errors are stored per handle or
 * globally and copied to a thread-local string when asked for.
 */
#include "devsim/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "devsim/world.h"
#include "qyx/thread_name.h"
#include "protocol.h"
#include "text.h"

namespace devsim {
namespace {

using protocol::json;
using protocol::LineChannel;

// Tokens are handed out as 0x20000, 0x20010, 0x20020 and so on. They are never dereferenced, only
// used as map keys.
constexpr uintptr_t kFirstToken = 0x20000;
constexpr uintptr_t kTokenStep = 0x10;

// Backs the pointer that Error returns, so another thread's call cannot change the text under a
// caller. The pointer holds until this thread next writes here.
thread_local std::wstring tls_error;

// One opened device: its own connection, so a read blocked here holds up no other handle.
struct ClientHandle {
  explicit ClientHandle(int fd) : channel(fd) {}
  // Runs when the last shared_ptr goes, so the descriptor number cannot be reused by the system
  // while a blocked call still uses it.
  ~ClientHandle() { ::close(channel.fd()); }
  std::mutex io_mu;    // one request at a time on this connection
  std::mutex send_mu;  // one line at a time: a wake is sent while a read waits for its answer
  LineChannel channel;
  // Set by Close or Stop before the socket is shut down, so a call woken by the shutdown can tell
  // a deliberate close from a lost connection.
  std::atomic<bool> closed{false};
  std::mutex error_mu;  // guards error
  std::wstring error = L"Success";
};

struct ClientState {
  std::mutex mu;  // guards handles, next_token, global_error
  std::map<uintptr_t, std::shared_ptr<ClientHandle>> handles;
  uintptr_t next_token = kFirstToken;
  std::wstring global_error = L"Success";

  // Returns a shared_ptr, so the handle outlives the lock and stays valid even if another thread
  // closes the device meanwhile. Unknown, closed and null pointers give nullptr.
  std::shared_ptr<ClientHandle> Find(hid_device* dev) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = handles.find(reinterpret_cast<uintptr_t>(dev));
    return it == handles.end() ? nullptr : it->second;
  }
  // Takes mu itself, so it must not be called with mu held: the mutex is not recursive.
  void SetGlobalError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    global_error = Utf8ToWide(text);
  }
};

ClientState& State() {
  static ClientState state;
  return state;
}

// Read from the environment at each call, not cached. An unset variable comes back as an empty
// path, which callers report as an error.
std::string SocketPath() {
  const char* path = std::getenv(kSimulatorEnv);
  return path == nullptr ? "" : path;
}

// A one-shot request on its own connection.
qyx::Result<json> Call(const json& req) {
  const std::string path = SocketPath();
  if (path.empty()) return qyx::Error{std::string(kSimulatorEnv) + " is not set"};
  int fd = protocol::ConnectUnix(path);
  if (fd < 0) return qyx::Error{"cannot reach the device simulator at " + path};
  LineChannel channel(fd);
  json reply;
  // If sending fails, Receive is skipped and reply stays null. The descriptor is closed before the
  // reply is judged, so every return below is free of leaks.
  bool ok = channel.Send(req) && channel.Receive(&reply);
  ::close(fd);
  if (!ok || !reply.is_object()) return qyx::Error{"no reply from the device simulator"};
  // A reply without "ok" counts as a failure.
  if (!reply.value("ok", false)) return qyx::Error{reply.value("error", std::string("request failed"))};
  return reply;
}

// A request on a device's connection; the reply's "rc" is the hidapi return value.
int DeviceCall(hid_device* dev, const json& req, json* reply) {
  // Failures come at two levels: "ok" false or a broken connection gives -1, while an accepted
  // request carries its own "rc", which may also be negative. Both leave their text in the handle
  // for Error to fetch.
  auto h = State().Find(dev);
  if (h == nullptr) {
    // There is no handle to hold the text, so it goes straight to this thread's string, which
    // Error leaves as it is for an unknown device.
    tls_error = L"hid_device is not open";
    return -1;
  }
  // Held over both sending and receiving, so replies cannot be mixed up between threads sharing a
  // device. Locks are taken in the order io_mu, send_mu.
  std::lock_guard<std::mutex> io(h->io_mu);
  bool sent = false;
  if (!h->closed) {
    // Released before the wait for the reply; if it were held through Receive, Wake could not get
    // its line out until the read had ended.
    std::lock_guard<std::mutex> send(h->send_mu);
    sent = h->channel.Send(req);
  }
  bool ok = sent && h->channel.Receive(reply);
  std::lock_guard<std::mutex> lock(h->error_mu);
  if (!ok || !reply->is_object() || !reply->value("ok", false)) {
    // The default text depends on closed; an error text sent by the daemon replaces it below.
    h->error = h->closed ? L"Device closed" : L"Device simulator connection lost";
    if (ok && reply->is_object() && reply->contains("error")) {
      h->error = Utf8ToWide(reply->value("error", std::string()));
    }
    return -1;
  }
  int rc = reply->value("rc", -1);
  h->error = rc < 0 ? Utf8ToWide(reply->value("error", std::string())) : L"Success";
  return rc;
}

int Init() {
  auto reply = Call({{"cmd", "hid_init"}});
  if (!reply) {
    State().SetGlobalError(reply.error());
    return -1;
  }
  // A reply without "rc" counts as a failure.
  int rc = reply->value("rc", -1);
  if (rc != 0) State().SetGlobalError(reply->value("error", std::string()));
  return rc;
}

wchar_t* DupWide(const std::string& utf8) {
  std::wstring w = Utf8ToWide(utf8);
  // One element more than the text, zeroed by calloc, provides the terminator. The result belongs
  // to the caller and is null if allocation fails.
  auto* out = static_cast<wchar_t*>(std::calloc(w.size() + 1, sizeof(wchar_t)));
  if (out != nullptr) std::wmemcpy(out, w.data(), w.size());
  return out;
}

hid_device_info* Enumerate(unsigned short vendor_id, unsigned short product_id) {
  auto reply = Call({{"cmd", "enumerate"}, {"vendor_id", vendor_id}, {"product_id", product_id}});
  if (!reply) {
    State().SetGlobalError(reply.error());
    return nullptr;
  }
  hid_device_info* head = nullptr;
  // tail points at the link to fill next, first head and then the last node's next field, so the
  // list keeps the daemon's order without a special case for the first node.
  hid_device_info** tail = &head;
  for (const auto& d : reply->value("devices", json::array())) {
    // Zeroed memory leaves next null, so the list is properly ended after each append. The caller
    // owns the list and releases it through the free function in the table below.
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    // Out of memory ends the list early; the nodes built so far are still returned.
    if (info == nullptr) break;
    info->path = strdup(d.value("path", std::string()).c_str());
    info->vendor_id = d.value("vendor_id", 0);
    info->product_id = d.value("product_id", 0);
    info->serial_number = DupWide(d.value("serial_number", std::string()));
    info->release_number = d.value("release_number", 0);
    info->manufacturer_string = DupWide(d.value("manufacturer", std::string()));
    info->product_string = DupWide(d.value("product", std::string()));
    info->usage_page = d.value("usage_page", 0);
    info->usage = d.value("usage", 0);
    info->interface_number = d.value("interface_number", -1);
    info->bus_type = static_cast<hid_bus_type>(d.value("bus_type", 0));
    *tail = info;
    tail = &info->next;
  }
  return head;
}

hid_device* OpenPath(const char* path) {
  const std::string socket = SocketPath();
  int fd = socket.empty() ? -1 : protocol::ConnectUnix(socket);
  if (fd < 0) {
    State().SetGlobalError("cannot reach the device simulator");
    return nullptr;
  }
  // From here the handle owns the descriptor, so the failure return below closes it too.
  auto h = std::make_shared<ClientHandle>(fd);
  json reply;
  if (!h->channel.Send({{"cmd", "open"}, {"path", path == nullptr ? "" : path}}) ||
      !h->channel.Receive(&reply) || !reply.is_object() || !reply.value("ok", false)) {
    // With no answer the reply is still null, not an object, and the generic text is used.
    State().SetGlobalError(reply.is_object() ? reply.value("error", std::string("open failed"))
                                             : "open failed");
    return nullptr;
  }
  auto& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // Tokens are not reused after a close, so a stale pointer finds nothing instead of reaching a
  // device opened later.
  uintptr_t token = st.next_token;
  st.next_token += kTokenStep;
  st.handles[token] = h;
  return reinterpret_cast<hid_device*>(token);
}

int Write(hid_device* dev, const unsigned char* data, size_t length) {
  json reply;
  return DeviceCall(dev, {{"cmd", "write"}, {"data", ToHex({data, data + length})}}, &reply);
}

int ReadTimeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  json reply;
  int rc = DeviceCall(dev, {{"cmd", "read"}, {"length", length}, {"timeout_ms", milliseconds}}, &reply);
  // Zero and negative results carry no data to copy and go back to the caller unchanged.
  if (rc <= 0) return rc;
  auto bytes = FromHex(reply.value("data", std::string()));
  // Data that is not hex, or longer than the caller's buffer, is refused before the copy. The
  // count returned is that of the decoded bytes, not the daemon's "rc".
  if (!bytes || bytes->size() > length) return -1;
  if (!bytes->empty()) std::memcpy(data, bytes->data(), bytes->size());
  return static_cast<int>(bytes->size());
}

// A timeout of -1 is hidapi's way to ask for a blocking read.
int Read(hid_device* dev, unsigned char* data, size_t length) { return ReadTimeout(dev, data, length, -1); }

// The daemon ends a read in progress on this connection when another line arrives; the wake line
// itself gets no answer.
void Wake(hid_device* dev) {
  auto h = State().Find(dev);
  if (h == nullptr || h->closed) return;
  // Takes send_mu but not io_mu, which the blocked read holds until its answer comes.
  std::lock_guard<std::mutex> send(h->send_mu);
  (void)h->channel.Send({{"cmd", "wake"}});
}

void Close(hid_device* dev) {
  std::shared_ptr<ClientHandle> h;
  {
    auto& st = State();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.handles.find(reinterpret_cast<uintptr_t>(dev));
    // A second close of the same pointer, or a null one, does nothing.
    if (it == st.handles.end()) return;
    // This copy keeps the descriptor open until the shutdown below, even if a running call drops
    // its own reference first.
    h = it->second;
    st.handles.erase(it);
  }
  // Ends a read blocked on this connection; the daemon closes its side when it sees the hang-up.
  // The descriptor itself is closed by the last user of the handle.
  h->closed = true;
  ::shutdown(h->channel.fd(), SHUT_RDWR);
}

const wchar_t* Error(hid_device* dev) {
  // A null device asks for the last global error, as set by Init, Enumerate or OpenPath. Reading
  // an error does not clear it.
  if (dev == nullptr) {
    auto& st = State();
    std::lock_guard<std::mutex> lock(st.mu);
    tls_error = st.global_error;
  } else if (auto h = State().Find(dev)) {
    std::lock_guard<std::mutex> lock(h->error_mu);
    tls_error = h->error;
  }
  return tls_error.c_str();
}

int StringOf(hid_device* dev, const char* which, wchar_t* out, size_t maxlen) {
  // At least one element is needed for the terminator.
  if (out == nullptr || maxlen == 0) return -1;
  json reply;
  int rc = DeviceCall(dev, {{"cmd", "string"}, {"which", which}}, &reply);
  if (rc != 0) return -1;
  std::wstring w = Utf8ToWide(reply.value("text", std::string()));
  // Long texts are cut to fit: with maxlen 5, "Keyboard" becomes "Keyb" plus the terminator.
  size_t n = std::min(w.size(), maxlen - 1);
  std::wmemcpy(out, w.data(), n);
  out[n] = L'\0';
  return 0;
}

// Delivers hot-plug events on a thread of its own, fed by one subscribed connection. Start may be
// called again after Stop, as Stop leaves the thread not joinable and drops the channel.
class ClientSource : public platform::hotplug::Source {
 public:
  explicit ClientSource(std::string socket) : socket_(std::move(socket)) {}
  ~ClientSource() override { Stop(); }

  qyx::Status Start(Added added, Removed removed) override {
    // Overwriting a joinable std::thread would terminate the process.
    if (thread_.joinable()) return qyx::Error{"hot-plug source already started"};
    int fd = protocol::ConnectUnix(socket_);
    if (fd < 0) return qyx::Error{"cannot reach the device simulator at " + socket_};
    // Shared with the thread: the last owner closes the descriptor.
    auto channel = std::make_shared<ClientHandle>(fd);
    json reply;
    if (!channel->channel.Send({{"cmd", "subscribe"}}) || !channel->channel.Receive(&reply) ||
        !reply.is_object() || !reply.value("ok", false)) {
      // The local channel is the only owner at this point, so returning closes the connection.
      return qyx::Error{"the device simulator refused the subscription"};
    }
    // Stop needs this second reference to shut the socket down while the thread sits in Receive.
    channel_ = channel;
    // Callbacks wait until thread_ is set, so one of them may call Stop.
    std::promise<void> started;
    std::shared_future<void> go = started.get_future().share();
    thread_ =
        std::thread([ch = std::move(channel), go, added = std::move(added), removed = std::move(removed)] {
          qyx::NameThisThread("sim-hotplug");
          go.wait();
          json msg;
          // Lines already buffered are dropped once Stop has begun.
          while (ch->channel.Receive(&msg) && !ch->closed) {
            // Lines that are not interface events, including unreadable ones that arrive as null,
            // are skipped without ending the subscription.
            if (!msg.is_object() || !msg.contains("interface")) continue;
            auto iface = protocol::InterfaceFromJson(msg["interface"]);
            if (!iface) continue;
            const std::string event = msg.value("event", std::string());
            if (event == "added" && added) added(*iface);
            if (event == "removed" && removed) removed(*iface);
          }
        });
    started.set_value();
    return {};
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    // The flag goes first: the shutdown may wake the thread at once, and it checks closed before
    // delivering a line.
    channel_->closed = true;
    ::shutdown(channel_->channel.fd(), SHUT_RDWR);
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Stopped from its own callback: the thread ends once that callback returns.
      thread_.detach();
    } else {
      // Once this returns, no callback is running or will run. After the detach above, the
      // callback that called Stop is still running.
      thread_.join();
    }
    // In the detached case the thread's own reference keeps the descriptor open until it leaves
    // its loop.
    channel_.reset();
  }

 private:
  std::string socket_;
  std::shared_ptr<ClientHandle> channel_;
  std::thread thread_;
};

}  // namespace

const platform::hid::HidApi& ClientHidApi() {
  // Filled by position, so the order of entries must follow the fields of HidApi. Being static,
  // the table stays valid for the rest of the program.
  static const platform::hid::HidApi api = {
      Init,
      Enumerate,
      World::HidFreeEnumeration,
      OpenPath,
      Write,
      Read,
      ReadTimeout,
      Close,
      Error,
      [](hid_device* d, wchar_t* s, size_t n) { return StringOf(d, "manufacturer", s, n); },
      [](hid_device* d, wchar_t* s, size_t n) { return StringOf(d, "product", s, n); },
      [](hid_device* d, wchar_t* s, size_t n) { return StringOf(d, "serial", s, n); },
      Wake,
  };
  return api;
}

std::unique_ptr<platform::hotplug::Source> ClientHotplugSource(const std::string& socket) {
  return std::make_unique<ClientSource>(socket);
}

// Like Call, but takes the socket path from the caller instead of the environment.
qyx::Result<std::string> ClientBluezAddress(const std::string& socket) {
  int fd = protocol::ConnectUnix(socket);
  if (fd < 0) return qyx::Error{"cannot reach the device simulator at " + socket};
  LineChannel channel(fd);
  json reply;
  bool ok = channel.Send({{"cmd", "bluez_address"}}) && channel.Receive(&reply);
  ::close(fd);
  if (!ok || !reply.is_object()) return qyx::Error{"no reply from the device simulator"};
  if (!reply.value("ok", false)) return qyx::Error{reply.value("error", std::string("request failed"))};
  // On a non-const object, a missing key is inserted as null, which the next check turns into an
  // error.
  const json& address = reply["address"];
  if (!address.is_string() || address.get<std::string>().empty()) return qyx::Error{"no bus address"};
  return address.get<std::string>();
}

}  // namespace devsim
