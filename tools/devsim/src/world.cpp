/*
 * Simulates hidapi on a set of in-memory devices. Plug turns a layout into nodes, HidOpenPath
 * hangs a handle with its own report queue on a node, and HidWrite records the write and queues a
 * reply chosen by the device's rules, at once or through the timer thread, for HidReadTimeout to
 * take. One mutex in State guards devices, handles and queues. Blocked reads share one condition
 * variable, so a change that must end a read has to notify it. Api offers the process-wide
 * Instance as a table of plain functions.
 */
#include "devsim/world.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "replies.h"
#include "text.h"
#include "world_state.h"

namespace devsim {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Distance between handle tokens: the first is 0x10000, the next 0x10010.
constexpr uintptr_t kTokenStep = 0x10;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Text hid_error gives for each failure the simulator produces.
constexpr const wchar_t* kErrNotOpen = L"hid_device is not open";
constexpr const wchar_t* kErrDisconnected = L"Device disconnected";
constexpr const wchar_t* kErrClosed = L"Device closed";
constexpr const wchar_t* kErrOpen = L"Failed to open a device with path";
constexpr const wchar_t* kErrNumbered = L"Report id 0 written to an interface with numbered reports";

// Per thread, with two uses: it keeps the error of a call whose handle cannot be looked up, and it
// is the storage behind the pointer HidError returns.
thread_local std::wstring tls_error_text;

}  // namespace

namespace {

ReportFraming FrameOf(const Node& node) { return {node.report_size, node.numbered}; }

// An empty prefix matches every write, so a rule without one is a catch-all.
bool HasPrefix(const Bytes& data, const Bytes& prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// Copies at most maxlen - 1 characters and then the terminator: "Keyboard" with maxlen 4 gives
// "Key" and still returns 0, so a cut is not reported. Without room for the terminator it returns
// -1.
int CopyWide(const std::string& utf8, wchar_t* out, size_t maxlen) {
  if (out == nullptr || maxlen == 0) return -1;
  std::wstring w = Utf8ToWide(utf8);
  size_t n = std::min(w.size(), maxlen - 1);
  std::wmemcpy(out, w.data(), n);
  out[n] = L'\0';
  return 0;
}

// Allocated with calloc because HidFreeEnumeration releases it with free; the extra zeroed element
// is the terminator. Null when memory runs out.
wchar_t* DupWide(const std::string& utf8) {
  std::wstring w = Utf8ToWide(utf8);
  auto* out = static_cast<wchar_t*>(std::calloc(w.size() + 1, sizeof(wchar_t)));
  if (out != nullptr) std::wmemcpy(out, w.data(), w.size());
  return out;
}

}  // namespace

World::World() : state_(std::make_unique<State>()) {}

World::~World() {
  {
    // Set under the lock the timer tests it under, so the wake-up cannot fall between that test
    // and the wait. The lock must be let go before the join, since the timer needs it to leave its
    // wait.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    state_->pending_cv.notify_all();
  }
  // The timer starts with the first delayed reply, so there may be none to join.
  if (state_->timer.joinable()) state_->timer.join();
}

World& World::Instance() {
  // Built on first use; the language runs the construction once even when threads race here.
  static World world;
  return world;
}

// Groups the layout's interfaces into nodes by interface number: entries sharing a number become
// collections of one node with one path. Numbers 0, 1, 1 on dev1 give sim:dev1:0 with one
// collection and sim:dev1:1 with two.
std::string World::Plug(DeviceSpec layout) {
  auto device = std::make_shared<Device>();
  std::lock_guard<std::mutex> lock(state_->mu);
  // Reset leaves this counter alone, so an unplugged device's id and paths do not pass to a later
  // device.
  device->id = "dev" + std::to_string(state_->next_device++);
  device->layout = std::move(layout);
  for (const auto& c : device->layout.interfaces) {
    auto it = std::find_if(device->nodes.begin(), device->nodes.end(),
                           [&](const auto& n) { return n->interface_number == c.interface_number; });
    std::shared_ptr<Node> node;
    if (it == device->nodes.end()) {
      node = std::make_shared<Node>();
      node->path = "sim:" + device->id + ":" + std::to_string(c.interface_number);
      node->interface_number = c.interface_number;
      // The framing of a shared node comes from its first entry; later entries add only their
      // collection and role.
      node->numbered = c.numbered;
      node->report_size = c.report_size;
      // A raw back pointer, as the device owns its nodes and a shared one would form a cycle.
      // Unplug clears it before the device goes.
      node->device = device.get();
      device->nodes.push_back(node);
    } else {
      node = *it;
    }
    node->collections.push_back(c);
    node->control = node->control || c.role == Role::kControl;
    node->event = node->event || c.role == Role::kEvent;
  }
  state_->devices.push_back(device);
  // Published under the lock that added the device, so a hot-plug source starting now gets it
  // either in its snapshot or as an event, not both.
  state_->Publish(*device, true);
  return device->id;
}

qyx::Status World::Unplug(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = std::find_if(state_->devices.begin(), state_->devices.end(),
                         [&](const auto& d) { return d->id == id; });
  if (it == state_->devices.end()) return qyx::Error{"unknown device: " + id};
  // Keeps the device alive past the erase, because the loop and Publish below still read it.
  std::shared_ptr<Device> device = *it;
  state_->devices.erase(it);
  for (auto& node : device->nodes) {
    // Open handles keep the node alive, so it is marked gone instead. Calls on them must test gone
    // before they use the device pointer, which is null from here on.
    node->gone = true;
    node->device = nullptr;
    for (auto& h : node->handles) {
      h->error = kErrDisconnected;
      h->Signal();
    }
  }
  state_->reports_cv.notify_all();
  state_->Publish(*device, false);
  return {};
}

// Returns copies made under the lock, so the caller can keep them while devices come and go.
std::vector<PluggedDevice> World::Devices() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<PluggedDevice> out;
  for (const auto& d : state_->devices) {
    PluggedDevice p{d->id, d->layout, {}};
    for (const auto& n : d->nodes) p.interfaces.push_back(State::InterfaceOf(*d, *n));
    out.push_back(std::move(p));
  }
  return out;
}

qyx::Status World::AddRule(const std::string& id, Rule rule) {
  std::lock_guard<std::mutex> lock(state_->mu);
  Device* d = state_->FindDevice(id);
  if (d == nullptr) return qyx::Error{"unknown device: " + id};
  // Appended, so an earlier rule with an overlapping prefix goes first until its uses run out.
  d->rules.push_back(std::move(rule));
  return {};
}

qyx::Status World::ClearRules(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  Device* d = state_->FindDevice(id);
  if (d == nullptr) return qyx::Error{"unknown device: " + id};
  d->rules.clear();
  return {};
}

// Queues the report, unpadded, on the first matching node only. Usage page 0 picks a node with the
// event role; another value is looked for in all collections of a node. If the node has no open
// handle the report is dropped, yet the call succeeds.
qyx::Status World::Inject(const std::string& id, std::vector<uint8_t> report, uint16_t usage_page) {
  std::lock_guard<std::mutex> lock(state_->mu);
  Device* d = state_->FindDevice(id);
  if (d == nullptr) return qyx::Error{"unknown device: " + id};
  for (auto& node : d->nodes) {
    bool match = usage_page == 0 ? node->event
                                 : std::any_of(node->collections.begin(), node->collections.end(),
                                               [&](const auto& c) { return c.usage_page == usage_page; });
    if (match) {
      state_->Deliver(*node, report);
      return {};
    }
  }
  return qyx::Error{"device " + id + " has no such interface"};
}

std::vector<WriteRecord> World::Writes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->writes;
}

void World::ClearWrites() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->writes.clear();
}

// The code holds for each later HidInit until it is set again or Reset runs; 0 brings success
// back.
void World::FailInit(int rc) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->init_rc = rc;
}

// A listed path fails to open even while its device is plugged; handles already open go on
// working. An empty path clears the list.
void World::FailOpen(const std::string& path) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (path.empty()) {
    state_->fail_open.clear();
  } else {
    state_->fail_open.insert(path);
  }
}

void World::Reset() {
  std::vector<std::string> ids;
  // Devices and Unplug each take the mutex, which is not recursive, so both must run before this
  // function locks it.
  for (const auto& d : Devices()) ids.push_back(d.id);
  // Going through Unplug ends blocked reads and tells the hot-plug subscribers. An id that
  // vanished meanwhile gives an error that does not matter here.
  for (const auto& id : ids) (void)Unplug(id);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->writes.clear();
  state_->init_rc = 0;
  state_->fail_open.clear();
  state_->pending.clear();
  state_->global_error.clear();
}

int World::HidInit() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->init_rc != 0) state_->global_error = L"Simulated hid_init failure";
  return state_->init_rc;
}

// An id of 0 matches any vendor or product, as in hidapi. The caller owns the list and returns it
// to HidFreeEnumeration.
hid_device_info* World::HidEnumerate(unsigned short vendor_id, unsigned short product_id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  hid_device_info* head = nullptr;
  // Points at the link to fill next, so records are appended in plug order with no special case
  // for the first.
  hid_device_info** tail = &head;
  for (const auto& d : state_->devices) {
    if (vendor_id != 0 && d->layout.vendor_id != vendor_id) continue;
    if (product_id != 0 && d->layout.product_id != product_id) continue;
    // hidapi's hidraw backend lists one record per top-level collection, in descriptor order.
    for (const auto& node : d->nodes) {
      for (const auto& c : node->collections) {
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        // Out of memory ends the list early; it is still well formed, because calloc left the last
        // next pointer null.
        if (info == nullptr) return head;
        info->path = strdup(node->path.c_str());
        info->vendor_id = d->layout.vendor_id;
        info->product_id = d->layout.product_id;
        info->serial_number = DupWide(d->layout.serial);
        info->release_number = d->layout.release_number;
        info->manufacturer_string = DupWide(d->layout.manufacturer);
        info->product_string = DupWide(d->layout.product);
        info->usage_page = c.usage_page;
        info->usage = c.usage;
        info->interface_number = node->interface_number;
        info->bus_type = static_cast<hid_bus_type>(d->layout.bus_type);
        *tail = info;
        tail = &info->next;
      }
    }
  }
  return head;
}

void World::HidFreeEnumeration(hid_device_info* devs) {
  while (devs != nullptr) {
    // Read before the record that holds it is freed.
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

hid_device* World::HidOpenPath(const char* path) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A null path becomes empty text, which matches no node since paths start with "sim:", and so
  // fails like an unknown path.
  std::string p = path == nullptr ? "" : path;
  std::shared_ptr<Node> node;
  for (const auto& d : state_->devices) {
    for (const auto& n : d->nodes) {
      if (n->path == p) node = n;
    }
  }
  if (node == nullptr || state_->fail_open.count(p) != 0) {
    state_->global_error = kErrOpen;
    return nullptr;
  }
  auto h = std::make_shared<Handle>();
  // Handles are tokens, never addresses: a stale hid_device* can only miss, never reach freed
  // memory or another device.
  h->token = state_->next_token;
  state_->next_token += kTokenStep;
  h->node = node;
  // Node and handle now refer to each other: the node delivers reports to each open handle, and
  // the handle keeps the node alive after an unplug. HidClose breaks the circle.
  node->handles.push_back(h);
  state_->handles[h->token] = h;
  return reinterpret_cast<hid_device*>(h->token);
}

// Returns the full length on success, whether or not a reply follows. Failures give -1, with the
// text kept on the handle, or in the thread when the handle is unknown.
int World::HidWrite(hid_device* dev, const unsigned char* data, size_t length) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto h = state_->FindHandle(dev);
  if (h == nullptr) {
    tls_error_text = kErrNotOpen;
    return -1;
  }
  Node& node = *h->node;
  if (node.gone) {
    h->error = kErrDisconnected;
    return -1;
  }
  Bytes bytes(data, data + length);
  // Recorded before the checks and rules below, so a write they reject is still listed. One to an
  // unknown handle or a gone node is not.
  state_->writes.push_back({node.path, bytes, MonotonicNs()});
  // With numbered reports the first byte is the report id, and 0 is reserved.
  if (node.numbered && (bytes.empty() || bytes[0] == 0)) {
    h->error = kErrNumbered;
    return -1;
  }
  h->error.reset();
  // Only control nodes answer; elsewhere the write is just recorded.
  if (!node.control) return static_cast<int>(length);

  const DeviceSpec& layout = node.device->layout;
  Rule* rule = nullptr;
  for (auto& r : node.device->rules) {
    // The first match wins. A count of 0 marks a spent rule, which is passed over: with times 1
    // the first matching write uses the rule, and the second goes to a later rule or the default
    // reply.
    if (r.times != 0 && HasPrefix(bytes, r.prefix)) {
      rule = &r;
      break;
    }
  }
  if (rule == nullptr) {
    // An empty default reply means the device stays silent.
    if (Bytes reply = DefaultReply(FrameOf(node), layout, bytes); !reply.empty()) state_->Deliver(node, reply);
    return static_cast<int>(length);
  }
  // A negative count is not lowered, so such a rule has no limit.
  if (rule->times > 0) --rule->times;
  switch (rule->action) {
    case Rule::Action::kReply:
      state_->Deliver(node, rule->reply);
      break;
    case Rule::Action::kFfAa:
      state_->Deliver(node, BusyReply(FrameOf(node), layout, bytes));
      break;
    case Rule::Action::kBusy: {
      // With busy_count 2 the reader gets two busy replies ahead of the final one.
      for (int i = 0; i < rule->busy_count; ++i) state_->Deliver(node, BusyReply(FrameOf(node), layout, bytes));
      // A rule without reply bytes falls back to the default reply.
      Bytes reply = rule->reply.empty() ? DefaultReply(FrameOf(node), layout, bytes) : rule->reply;
      if (!reply.empty()) state_->Deliver(node, reply);
      break;
    }
    case Rule::Action::kSilence:
      break;
    case Rule::Action::kDelay: {
      Bytes reply = rule->reply.empty() ? DefaultReply(FrameOf(node), layout, bytes) : rule->reply;
      if (reply.empty()) break;
      // The node is held weakly, so a waiting reply does not keep it alive, and the timer drops
      // the reply if the node is gone when it falls due.
      state_->pending.emplace(Clock::now() + rule->delay, Pending{h->node, std::move(reply)});
      state_->StartTimerLocked();
      // The new reply may be due before the one the timer waits for, so it has to look again.
      state_->pending_cv.notify_all();
      break;
    }
    case Rule::Action::kWriteError:
      h->error = Utf8ToWide(rule->error_text);
      return -1;
  }
  return static_cast<int>(length);
}

// Negative milliseconds wait without limit and 0 polls. Returns the bytes copied, 0 on a timeout
// or a wake, and -1 on failure.
int World::HidReadTimeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  std::unique_lock<std::mutex> lock(state_->mu);
  auto h = state_->FindHandle(dev);
  if (h == nullptr) {
    tls_error_text = kErrNotOpen;
    return -1;
  }
  // One deadline for the whole call: reports for other handles also wake this wait, and a fresh
  // timeout each round would stretch it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  for (;;) {
    // Like hidraw, a closed or vanished node fails at once, even with reports still queued.
    if (h->closed) {
      // Kept in the thread, as HidClose has already removed the token HidError would look up.
      tls_error_text = kErrClosed;
      return -1;
    }
    if (h->node->gone) {
      h->error = kErrDisconnected;
      return -1;
    }
    if (!h->queue.empty()) {
      Bytes report = std::move(h->queue.front());
      h->queue.pop_front();
      // A report longer than the buffer is cut, and its rest is lost with it.
      size_t n = std::min(length, report.size());
      if (n > 0) std::memcpy(data, report.data(), n);
      h->error.reset();
      return static_cast<int>(n);
    }
    // Tested after the queue, so a queued report is returned first and the wake stays set for a
    // later read.
    if (h->woken) {
      h->woken = false;
      return 0;
    }
    if (milliseconds == 0) return 0;
    if (milliseconds < 0) {
      state_->reports_cv.wait(lock);
    } else if (state_->reports_cv.wait_until(lock, deadline) == std::cv_status::timeout && h->queue.empty() &&
               !h->closed && !h->node->gone) {
      // Reached only if nothing came with the deadline; a report, close or unplug arriving at the
      // last moment goes round the loop instead.
      return 0;
    }
  }
}

void World::HidClose(hid_device* dev) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->handles.find(reinterpret_cast<uintptr_t>(dev));
  // A second close finds no token and does nothing.
  if (it == state_->handles.end()) return;
  std::shared_ptr<Handle> h = it->second;
  state_->handles.erase(it);
  h->closed = true;
  auto& hs = h->node->handles;
  hs.erase(std::remove(hs.begin(), hs.end(), h), hs.end());
  // A reader blocked on this handle keeps its own reference and wakes to see it closed.
  h->Signal();
  state_->reports_cv.notify_all();
}

void World::HidWake(hid_device* dev) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto h = state_->FindHandle(dev);
  if (h == nullptr) return;
  h->woken = true;
  h->Signal();
  state_->reports_cv.notify_all();
}

// The descriptor belongs to the handle, so the caller must not close it. It tells of changes, not
// of how many reports are queued.
int World::HidReadableFd(hid_device* dev) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto h = state_->FindHandle(dev);
  if (h == nullptr) return -1;
  if (!h->readable) {
    h->readable.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // What is already there counts as new to the first waiter.
    h->Signal();
  }
  return h->readable.get();
}

// One read resets the eventfd's counter however many signals it holds, and fails at once when
// there are none. Drain before emptying the queue: the other way round could swallow the signal of
// a report that came in between.
void World::DrainReadable(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

// Copies the text into thread storage, so another thread changing the handle's error cannot pull
// it away. The pointer holds until this thread's text next changes.
const wchar_t* World::HidError(hid_device* dev) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (dev == nullptr) {
    tls_error_text = state_->global_error.empty() ? L"Success" : state_->global_error;
  } else if (auto h = state_->FindHandle(dev)) {
    tls_error_text = h->error ? *h->error : L"Success";
  }
  // An unknown handle keeps the text its failing call left in this thread.
  return tls_error_text.c_str();
}

namespace {
// Shared body of the string getters. pick runs under the lock and after the gone test, because an
// unplugged node has no device to read the layout from.
template <typename Pick>
int StringOf(World::State& st, hid_device* dev, wchar_t* out, size_t maxlen, Pick pick) {
  std::lock_guard<std::mutex> lock(st.mu);
  auto h = st.FindHandle(dev);
  if (h == nullptr) {
    tls_error_text = kErrNotOpen;
    return -1;
  }
  if (h->node->gone) {
    h->error = kErrDisconnected;
    return -1;
  }
  return CopyWide(pick(h->node->device->layout), out, maxlen);
}
}  // namespace

int World::HidManufacturer(hid_device* dev, wchar_t* string, size_t maxlen) {
  return StringOf(*state_, dev, string, maxlen, [](const DeviceSpec& s) { return s.manufacturer; });
}
int World::HidProduct(hid_device* dev, wchar_t* string, size_t maxlen) {
  return StringOf(*state_, dev, string, maxlen, [](const DeviceSpec& s) { return s.product; });
}
int World::HidSerial(hid_device* dev, wchar_t* string, size_t maxlen) {
  return StringOf(*state_, dev, string, maxlen, [](const DeviceSpec& s) { return s.serial; });
}

// Captureless lambdas convert to the plain function pointers of the table, so they reach the world
// through Instance; a World built separately is not served. The entries are positional and must
// follow the order of HidApi's fields.
const platform::hid::HidApi& World::Api() {
  static const platform::hid::HidApi api = {
      [] { return Instance().HidInit(); },
      [](unsigned short v, unsigned short p) { return Instance().HidEnumerate(v, p); },
      [](hid_device_info* d) { World::HidFreeEnumeration(d); },
      [](const char* path) { return Instance().HidOpenPath(path); },
      [](hid_device* d, const unsigned char* b, size_t n) { return Instance().HidWrite(d, b, n); },
      [](hid_device* d, unsigned char* b, size_t n) { return Instance().HidReadTimeout(d, b, n, -1); },
      [](hid_device* d, unsigned char* b, size_t n, int ms) {
        return Instance().HidReadTimeout(d, b, n, ms);
      },
      [](hid_device* d) { Instance().HidClose(d); },
      [](hid_device* d) { return Instance().HidError(d); },
      [](hid_device* d, wchar_t* s, size_t n) { return Instance().HidManufacturer(d, s, n); },
      [](hid_device* d, wchar_t* s, size_t n) { return Instance().HidProduct(d, s, n); },
      [](hid_device* d, wchar_t* s, size_t n) { return Instance().HidSerial(d, s, n); },
      [](hid_device* d) { Instance().HidWake(d); },
  };
  return api;
}

}  // namespace devsim
