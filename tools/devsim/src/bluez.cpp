/*
 * Plays the BlueZ side of a D-Bus bus: it owns the name org.bluez and shows scripted peripherals
 * as an object tree. One thread runs sd-bus and hands incoming method calls to State::dispatch,
 * while the public methods change the same State from other threads under one mutex. A command
 * written to FFF1 is matched against the peripheral's rules, and the answer becomes FFF2's value,
 * to be read back or notified. Values for FFF4 come from Notify. Methods that send a signal wake
 * the bus thread afterwards, so that it looks at the connection's state again.
 */
#include "devsim/bluez.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <systemd/sd-bus.h>

#include "qyx/thread_name.h"

namespace devsim {
namespace {

using Properties = std::map<std::string, BusValue>;
using Interfaces = std::map<std::string, Properties>;

// A method's failure, answered to the caller as a D-Bus error.
struct BusError {
  std::string name;
  std::string message;
};

// Drops the message reference on each return path, so the builders below can leave early on an
// error.
struct MessageFree {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageFree>;

// Appends one value as a variant (the form of a{sv} entries).
int AppendVariant(sd_bus_message* m, const BusValue& value) {
  // One overload per type a BusValue can hold; std::visit does not compile if one is missing. In
  // the container forms r keeps the first error and the later steps are skipped.
  struct Visitor {
    sd_bus_message* m;
    // The value goes through C varargs, where sd-bus reads an int for type b.
    int operator()(bool v) const { return sd_bus_message_append(m, "v", "b", static_cast<int>(v)); }
    int operator()(int32_t v) const { return sd_bus_message_append(m, "v", "i", v); }
    int operator()(uint32_t v) const { return sd_bus_message_append(m, "v", "u", v); }
    int operator()(const std::string& v) const { return sd_bus_message_append(m, "v", "s", v.c_str()); }
    int operator()(const ObjectPathText& v) const { return sd_bus_message_append(m, "v", "o", v.path.c_str()); }
    int operator()(const std::vector<uint8_t>& v) const {
      int r = sd_bus_message_open_container(m, 'v', "ay");
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', v.data(), v.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    }
    int operator()(const std::vector<std::string>& v) const {
      int r = sd_bus_message_open_container(m, 'v', "as");
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
      for (const auto& text : v) {
        if (r >= 0) r = sd_bus_message_append(m, "s", text.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    }
  };
  return std::visit(Visitor{m}, value);
}

// a{sv}
int AppendProperties(sd_bus_message* m, const Properties& properties) {
  // An array of dict entries: each property opens an 'e' container with its name and a variant. As
  // the builder is left inside an open container after an error, the caller must drop the message
  // when the result is negative.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [name, value] : properties) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", name.c_str());
    if (r >= 0) r = AppendVariant(m, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kServiceUUID = "0000fff0-0000-1000-8000-00805f9b34fb";
// Length of the default answers and of FF AA; a rule's own reply is stored with the length it was
// given.
constexpr size_t kValueBytes = 20;

// The peripheral's objects below its device path, by the names SetRawProperty takes.
struct ObjectRow {
  const char* name;
  const char* suffix;
  const char* uuid;  // characteristics only
};
// The order matters: the code takes rows by index, 1 for the service, 2 for FFF1 (commands), 3 for
// FFF2 (answers) and 4 for FFF4 (events). A new row in between would shift these uses and the
// flags table in add().
constexpr ObjectRow kObjects[] = {
    {"device", "", nullptr},
    {"service", "/service0010", nullptr},
    {"fff1", "/service0010/char0011", "0000fff1-0000-1000-8000-00805f9b34fb"},
    {"fff2", "/service0010/char0013", "0000fff2-0000-1000-8000-00805f9b34fb"},
    {"fff4", "/service0010/char0015", "0000fff4-0000-1000-8000-00805f9b34fb"},
};

// Zero-fills the head to kValueBytes; the head must not be longer than that, as the copy does not
// check it. Value({0xFF, 0xAA}) gives FF AA and 18 zero bytes.
std::vector<uint8_t> Value(std::initializer_list<uint8_t> head) {
  std::vector<uint8_t> out(kValueBytes, 0);
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

}  // namespace

// The state shared by the bus thread and the public methods. emitChanged, onWrite, dispatch and
// add expect the caller to hold the mutex and must not lock it themselves, since std::mutex is not
// recursive; wake needs no lock.
struct FakeBluez::State {
  struct Peripheral {
    BluetoothPeripheralSetup setup;
    std::string path;
    // Kept in the order added; onWrite takes the first one that matches and has uses left.
    std::vector<Rule> rules;
    // Set by StartNotify and cleared by StopNotify. There is one flag per characteristic, not one
    // per client, so a stop from one client ends the signals for the others too.
    bool notifying = false;        // FFF4
    bool reply_notifying = false;  // FFF2
  };

  std::string address;
  // Guards everything below, the bus included (sd-bus is not thread-safe). The bus thread holds
  // it while it dispatches, so method handlers run under it.
  mutable std::mutex mutex;
  sd_bus* bus = nullptr;
  sd_bus_slot* fallback = nullptr;
  std::map<std::string, Interfaces> objects;  // path → what GetManagedObjects lists
  std::map<std::string, Peripheral> peripherals;
  // Holds the device, service and characteristic paths, but not the adapter's. dispatch uses it to
  // find the peripheral a call is meant for, so add and Remove must keep it in step with objects.
  std::map<std::string, std::string> owners;  // object path → peripheral id
  // Not set back by Reset, so ids and addresses go on counting from one test to the next.
  int next_id = 0;
  std::vector<WriteRecord> writes;

  // Polled beside the bus socket, so another thread can end a poll that has no time-out. An
  // eventfd adds up its writes: several wakes before the next read end in one pass of the loop.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Atomic because run() tests it without holding the mutex.
  std::atomic<bool> stopping{false};
  std::thread thread;

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Only sends the signal; callers that want GetManagedObjects and ReadValue to agree with it
  // update objects themselves. A failure while building drops the signal silently.
  void emitChanged(const std::string& path, const std::string& interface, const Properties& changed) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus, &raw, path.c_str(), kProperties, "PropertiesChanged") < 0) return;
    MessagePtr m(raw);
    int r = sd_bus_message_append(m.get(), "s", interface.c_str());
    if (r >= 0) r = AppendProperties(m.get(), changed);
    // The signal's third argument, the list of invalidated properties, is left empty because the
    // new values are sent along.
    if (r >= 0) r = sd_bus_message_append(m.get(), "as", 0);
    if (r >= 0) sd_bus_send(bus, m.get(), nullptr);
  }

  // The answer given when no rule changes it. Missing command bytes count as 0, so a one-byte
  // write cannot read past the end, and an unknown command gets its first two bytes echoed.
  std::vector<uint8_t> answer(Peripheral& p, const std::vector<uint8_t>& command) {
    const BluetoothPeripheralSetup& s = p.setup;
    const uint8_t c0 = command.size() > 0 ? command[0] : 0;
    const uint8_t c1 = command.size() > 1 ? command[1] : 0;
    const uint8_t c2 = command.size() > 2 ? command[2] : 0;
    if (c0 == 0x12 && c1 == 0x03) return Value({0x12, 0x03, 0, 0, s.status});
    if (c0 == 0x12 && (c1 == 0x12 || c1 == 0x14)) {
      auto out = Value({0x12, c1, c2});
      // The serial starts at byte 4 and is cut after 12 characters, so it ends at byte 15 at the
      // latest, within the 20. Serial "ABC" gives 41 42 43 in bytes 4 to 6 and zeros after them.
      for (size_t i = 0; i < s.serial.size() && i < 12; ++i) out[4 + i] = static_cast<uint8_t>(s.serial[i]);
      return out;
    }
    if (c0 == 0x7D && c1 == 0x20) return Value({0x7D, 0x20, 0, 0, static_cast<uint8_t>(s.booster ? 1 : 2)});
    return Value({c0, c1});
  }

  // FFF1's WriteValue: records the write and sets FFF2's value to the answer.
  std::optional<BusError> onWrite(Peripheral& p, const std::string& id, sd_bus_message* call) {
    const void* ptr = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(call, 'y', &ptr, &size) < 0) return BusError{"org.bluez.Error.InvalidArguments", "ay"};
    const auto* bytes = static_cast<const uint8_t*>(ptr);
    // Copied because the array read from the message belongs to the message, while the record
    // outlives the call.
    std::vector<uint8_t> data(bytes, bytes + size);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Recorded before the rules run, so a write that a rule fails is listed too. The record's path
    // field carries the peripheral's id here, not its object path.
    writes.push_back({id, data, int64_t{now.tv_sec} * 1000000000 + now.tv_nsec});
    // Starts with the default answer, which a rule with an empty delayed or busy reply leaves in
    // place. An empty optional means that nothing is delivered.
    std::optional<std::vector<uint8_t>> value = answer(p, data);
    for (auto& rule : p.rules) {
      // The length test comes first, as std::equal would otherwise read past a command shorter
      // than the prefix. An empty prefix matches every write.
      if (rule.times == 0 || data.size() < rule.prefix.size() ||
          !std::equal(rule.prefix.begin(), rule.prefix.end(), data.begin())) {
        continue;
      }
      // Uses up one of a limited rule's turns; -1 stays as it is. With rule A (prefix 12 03, times
      // 1) before rule B (prefix 12), the first 12 03 goes to A and the second to B.
      if (rule.times > 0) --rule.times;
      switch (rule.action) {
        case Rule::Action::kReply:
          value = rule.reply;
          break;
        case Rule::Action::kFfAa:
          value = Value({0xFF, 0xAA});
          break;
        case Rule::Action::kSilence:
          // FFF2 keeps its former value and no signal goes out, so a ReadValue after this still
          // returns the previous answer.
          value.reset();
          break;
        case Rule::Action::kWriteError:
          // Returns before FFF2 is touched, so a failed write leaves the former answer readable.
          return BusError{"org.bluez.Error.Failed", rule.error_text.empty() ? "write failed" : rule.error_text};
        case Rule::Action::kDelay:
          if (!rule.reply.empty()) value = rule.reply;
          break;
        case Rule::Action::kBusy:
          // A peripheral holds one value: a busy rule answers FF AA while it has busy replies left.
          value = rule.busy_count > 0 ? Value({0xFF, 0xAA}) : (rule.reply.empty() ? value : rule.reply);
          break;
      }
      // Leaves the loop: one write is decided by one rule at most.
      break;
    }
    if (value) {
      // As a peripheral does, the answer is notified before the write's own answer goes back.
      const std::string path = p.path + kObjects[3].suffix;
      objects[path][kCharacteristic]["Value"] = *value;
      if (p.reply_notifying) emitChanged(path, kCharacteristic, {{"Value", *value}});
    }
    return std::nullopt;
  }

  // Answers one method call on any path; false when it is none of ours.
  int dispatch(sd_bus_message* call) {
    // sd-bus gives null for a header field the message lacks, and a call may leave out its
    // interface; an empty string then matches none of the branches.
    const std::string path = sd_bus_message_get_path(call) ? sd_bus_message_get_path(call) : "";
    const std::string interface = sd_bus_message_get_interface(call) ? sd_bus_message_get_interface(call) : "";
    const std::string member = sd_bus_message_get_member(call) ? sd_bus_message_get_member(call) : "";
    sd_bus_message* raw = nullptr;
    if (path == "/" && interface == kObjectManager && member == "GetManagedObjects") {
      if (sd_bus_message_new_method_return(call, &raw) < 0) return -ENOMEM;
      MessagePtr reply(raw);
      // Three nested levels: object path, interface name, properties. The map is sorted, so a
      // device is listed before its service and the service before its characteristics.
      int r = sd_bus_message_open_container(reply.get(), 'a', "{oa{sa{sv}}}");
      for (const auto& [object, interfaces] : objects) {
        if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'e', "oa{sa{sv}}");
        if (r >= 0) r = sd_bus_message_append(reply.get(), "o", object.c_str());
        if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'a', "{sa{sv}}");
        for (const auto& [name, properties] : interfaces) {
          if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'e', "sa{sv}");
          if (r >= 0) r = sd_bus_message_append(reply.get(), "s", name.c_str());
          if (r >= 0) r = AppendProperties(reply.get(), properties);
          if (r >= 0) r = sd_bus_message_close_container(reply.get());
        }
        if (r >= 0) r = sd_bus_message_close_container(reply.get());
        if (r >= 0) r = sd_bus_message_close_container(reply.get());
      }
      if (r >= 0) r = sd_bus_message_close_container(reply.get());
      if (r >= 0) r = sd_bus_send(bus, reply.get(), nullptr);
      return r < 0 ? r : 1;
    }
    auto owner = owners.find(path);
    // Paths without an owner are left to sd-bus. That covers the adapter, unknown paths, and the
    // service paths of a peripheral added without the service.
    if (owner == owners.end()) return 0;
    auto it = peripherals.find(owner->second);
    if (it == peripherals.end()) return 0;
    Peripheral& p = it->second;
    std::optional<BusError> error;
    // The part below the device path, compared with the table:
    // ".../dev_C0_FF_EE_00_00_01/service0010/char0011" leaves "/service0010/char0011". Owned paths
    // begin with p.path, as add() builds them from it.
    const std::string suffix = path.substr(p.path.size());
    if (interface == kDevice && (member == "Connect" || member == "Disconnect")) {
      // The system holds the link already; both just answer.
    } else if (interface == kCharacteristic && member == "WriteValue" && suffix == kObjects[2].suffix) {
      error = onWrite(p, owner->second, call);
    } else if (interface == kCharacteristic && member == "ReadValue" && suffix == kObjects[3].suffix) {
      if (sd_bus_message_new_method_return(call, &raw) < 0) return -ENOMEM;
      MessagePtr reply(raw);
      // Empty until the first answer is stored, so a read before any write returns an empty array.
      const BusValue& value = objects[path][kCharacteristic]["Value"];
      int r = 0;
      if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
        r = sd_bus_message_append_array(reply.get(), 'y', bytes->data(), bytes->size());
      } else {
        r = AppendVariant(reply.get(), value);  // a hostile peer's reply of the wrong type
      }
      if (r >= 0) r = sd_bus_send(bus, reply.get(), nullptr);
      return r < 0 ? r : 1;
    } else if (interface == kCharacteristic && (member == "StartNotify" || member == "StopNotify") &&
               suffix == kObjects[4].suffix) {
      // Notify looks at this flag to decide whether a new FFF4 value is also signalled.
      p.notifying = member == "StartNotify";
    } else if (interface == kCharacteristic && (member == "StartNotify" || member == "StopNotify") &&
               suffix == kObjects[3].suffix) {
      // The refusal agrees with add(), which lists "notify" among FFF2's flags only when
      // reply_notifies is set.
      if (p.setup.reply_notifies) {
        p.reply_notifying = member == "StartNotify";
      } else {
        error = BusError{"org.bluez.Error.NotSupported", "Operation is not supported"};
      }
    } else {
      // Properties.Get and GetAll on a peripheral's objects end here too: clients learn the
      // properties from GetManagedObjects and from PropertiesChanged.
      error = BusError{"org.freedesktop.DBus.Error.UnknownMethod", member};
    }
    // The message goes through "%s" because it can be a rule's own text, in which a percent sign
    // must not be read as a format.
    if (error) return sd_bus_reply_method_errorf(call, error->name.c_str(), "%s", error->message.c_str()) < 0 ? -EIO : 1;
    return sd_bus_reply_method_return(call, "") < 0 ? -EIO : 1;
  }

  std::string add(const BluetoothPeripheralSetup& setup) {
    const int n = ++next_id;
    const std::string id = "bt" + std::to_string(n);
    char address[32];
    // The counter fills the last two address bytes: n = 300 is 0x012C and gives C0:FF:EE:00:01:2C,
    // hence the path ".../dev_C0_FF_EE_00_01_2C". The fixed width also keeps one device path from
    // being a prefix of another, which Remove relies on.
    std::snprintf(address, sizeof address, "C0:FF:EE:00:%02X:%02X", (n >> 8) & 0xFF, n & 0xFF);
    std::string path = std::string(kAdapterPath) + "/dev_" + address;
    std::replace(path.begin(), path.end(), ':', '_');
    peripherals[id] = {setup, path, {}, false, false};

    // One UUID is listed in either case, so a peripheral without the service still has a list,
    // just without kServiceUUID.
    std::vector<std::string> uuids{"00001800-0000-1000-8000-00805f9b34fb"};
    if (setup.offers_service) uuids.push_back(kServiceUUID);
    // The text is made a std::string by hand: in a variant that also holds bool, a bare char
    // pointer may be taken as a bool.
    objects[path][kDevice] = {{"Address", std::string(address)},
                              {"Name", setup.name},
                              {"Connected", true},
                              {"ServicesResolved", true},
                              {"UUIDs", uuids},
                              {"Adapter", ObjectPathText{kAdapterPath}}};
    owners[path] = id;
    // Such a peripheral consists of its device object only: there is no characteristic to write
    // to, and Notify reports an error for it.
    if (!setup.offers_service) return id;

    const std::string service = path + kObjects[1].suffix;
    objects[service][kService] = {
        {"UUID", std::string(kServiceUUID)}, {"Device", ObjectPathText{path}}, {"Primary", true}};
    owners[service] = id;
    // Entry i - 2 belongs to kObjects[i]: FFF1 is written, FFF2 read (and notified if set up so),
    // FFF4 notified.
    const std::vector<std::string> flags[] = {
        {"write"}, setup.reply_notifies ? std::vector<std::string>{"read", "notify"} : std::vector<std::string>{"read"},
        {"notify"}};
    for (int i = 2; i < 5; ++i) {
      const std::string char_path = path + kObjects[i].suffix;
      objects[char_path][kCharacteristic] = {{"UUID", std::string(kObjects[i].uuid)},
                                             {"Service", ObjectPathText{service}},
                                             {"Flags", flags[i - 2]},
                                             {"Value", std::vector<uint8_t>{}}};
      owners[char_path] = id;
    }
    return id;
  }

  // The bus thread's loop: handle what is pending, ask sd-bus what to wait for, then wait without
  // the mutex so that the public methods can get in. After a bus error the thread ends, and the
  // destructor can still join it.
  void run() {
    while (!stopping.load()) {
      // poll ignores an entry with descriptor -1; the bus's own descriptor is filled in under the
      // lock below.
      pollfd fds[2] = {{-1, 0, 0}, {wake_fd, POLLIN, 0}};
      uint64_t timeout_usec = UINT64_MAX;
      {
        std::lock_guard lock(mutex);
        int r = 0;
        // Must go on until nothing is left: sd-bus may have read several messages into its own
        // queue already, and poll would not report those.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
          std::fprintf(stderr, "devsim: fake BlueZ bus failed: %s\n", std::strerror(-r));
          return;
        }
        fds[0].fd = sd_bus_get_fd(bus);
        // Asked anew on each pass, because the events include writability while outgoing messages
        // are still queued.
        fds[0].events = static_cast<short>(sd_bus_get_events(bus));
        sd_bus_get_timeout(bus, &timeout_usec);
      }
      int timeout_ms = -1;
      // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, or UINT64_MAX for none, in
      // which case poll waits without limit.
      if (timeout_usec != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_usec = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
        const uint64_t left = timeout_usec > now_usec ? timeout_usec - now_usec : 0;
        // Rounded up, so that poll does not return just before the deadline and spin: 1500 µs left
        // gives 2 ms. The cap of one minute keeps the value within an int; waking early just runs
        // the loop once more.
        timeout_ms = static_cast<int>(std::min<uint64_t>((left + 999) / 1000, 60000));
      }
      if (::poll(fds, 2, timeout_ms) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        // Sets the counter back to zero; otherwise the descriptor would stay readable and each
        // later poll would return at once.
        [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
      }
    }
  }
};

namespace {
// Bridges sd-bus's C callback to the State that Start registered as its user data.
int OnMethod(sd_bus_message* call, void* userdata, sd_bus_error*) {
  return static_cast<FakeBluez::State*>(userdata)->dispatch(call);
}
}  // namespace

// Address and client mode must be set before sd_bus_start. The name, the handler and the adapter
// object are set up before the thread exists, so this part needs no lock. The first failing step
// skips the others and its error text is returned.
qyx::Result<std::unique_ptr<FakeBluez>> FakeBluez::Start(const std::string& address) {
  auto state = std::make_unique<State>();
  state->address = address;
  int r = sd_bus_new(&state->bus);
  if (r >= 0) r = sd_bus_set_address(state->bus, address.c_str());
  // Makes sd-bus say Hello to a bus daemon, without which no name can be requested.
  if (r >= 0) r = sd_bus_set_bus_client(state->bus, 1);
  if (r >= 0) r = sd_bus_start(state->bus);
  if (r >= 0) r = sd_bus_request_name(state->bus, "org.bluez", 0);
  // A fallback on "/" covers the whole tree, so peripherals can come and go without registering
  // each path with sd-bus.
  if (r >= 0) r = sd_bus_add_fallback(state->bus, &state->fallback, "/", OnMethod, state.get());
  if (r < 0) {
    // The bus is still null when sd_bus_new itself failed.
    if (state->bus != nullptr) sd_bus_flush_close_unref(state->bus);
    return qyx::Error{std::string("fake BlueZ: ") + std::strerror(-r)};
  }
  state->objects[kAdapterPath][kAdapter] = {{"Powered", true}, {"Address", std::string("C0:FF:EE:00:00:00")}};
  // The State stays at the same heap address when its unique_ptr moves into the FakeBluez, so this
  // pointer and the handler's user data stay valid.
  State* raw = state.get();
  state->thread = std::thread([raw] {
    qyx::NameThisThread("fake-bluez");
    raw->run();
  });
  return std::unique_ptr<FakeBluez>(new FakeBluez(std::move(state)));
}

FakeBluez::FakeBluez(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The order matters: the flag is set before the wake, so the loop sees it once poll returns, and
// the bus and the eventfd are released only after the thread that uses them has been joined.
FakeBluez::~FakeBluez() {
  state_->stopping.store(true);
  state_->wake();
  if (state_->thread.joinable()) state_->thread.join();
  std::lock_guard lock(state_->mutex);
  sd_bus_slot_unref(state_->fallback);
  sd_bus_flush_close_unref(state_->bus);
  ::close(state_->wake_fd);
}

// Needs no lock: the address is written once, before the bus thread starts.
const std::string& FakeBluez::address() const { return state_->address; }

// Sends no signal itself; the new objects are in the reply to the next GetManagedObjects.
std::string FakeBluez::Add(const BluetoothPeripheralSetup& setup) {
  std::string id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->add(setup);
  }
  state_->wake();
  return id;
}

// Returns an empty string for an unknown id.
std::string FakeBluez::PathOf(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->peripherals.find(id);
  return it == state_->peripherals.end() ? "" : it->second.path;
}

// The peripheral stays in place with its objects, rules and notify flags, so Connect can bring it
// back under the same id and path.
qyx::Status FakeBluez::Disconnect(const std::string& id) {
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->peripherals.find(id);
    if (it == state_->peripherals.end()) return qyx::Error{"no peripheral " + id};
    auto& device = state_->objects[it->second.path][kDevice];
    device["Connected"] = false;
    device["ServicesResolved"] = false;
    // Sent after the map is changed and under the same lock, so no GetManagedObjects reply can
    // fall between the two and contradict the signal.
    state_->emitChanged(it->second.path, kDevice, {{"Connected", false}, {"ServicesResolved", false}});
  }
  state_->wake();
  return {};
}

qyx::Status FakeBluez::Connect(const std::string& id) {
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->peripherals.find(id);
    if (it == state_->peripherals.end()) return qyx::Error{"no peripheral " + id};
    auto& device = state_->objects[it->second.path][kDevice];
    device["Connected"] = true;
    // Two separate signals in this order, so a client sees the link come up first and the services
    // resolved after it.
    state_->emitChanged(it->second.path, kDevice, {{"Connected", true}});
    device["ServicesResolved"] = true;
    state_->emitChanged(it->second.path, kDevice, {{"ServicesResolved", true}});
  }
  state_->wake();
  return {};
}

qyx::Status FakeBluez::Remove(const std::string& id) {
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->peripherals.find(id);
    if (it == state_->peripherals.end()) return qyx::Error{"no peripheral " + id};
    const std::string path = it->second.path;
    // The signal names the device object and two of its interfaces; the 2 is the count of strings
    // that follow. The service and characteristics below it leave the map without signals of their
    // own.
    sd_bus_emit_signal(state_->bus, "/", kObjectManager, "InterfacesRemoved", "oas", path.c_str(), 2, kDevice,
                       kProperties);
    for (auto o = state_->objects.begin(); o != state_->objects.end();) {
      // rfind with position 0 tests for a prefix, so the device goes together with the objects
      // below it. erase returns the next iterator, which keeps the loop valid while it deletes.
      o = o->first.rfind(path, 0) == 0 ? state_->objects.erase(o) : std::next(o);
    }
    for (auto o = state_->owners.begin(); o != state_->owners.end();) {
      o = o->first.rfind(path, 0) == 0 ? state_->owners.erase(o) : std::next(o);
    }
    state_->peripherals.erase(it);
  }
  state_->wake();
  return {};
}

qyx::Status FakeBluez::Notify(const std::string& id, const std::vector<uint8_t>& value) {
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->peripherals.find(id);
    // Without the service there is no FFF4 object, and the operator[] below would create one.
    if (it == state_->peripherals.end() || !it->second.setup.offers_service) return qyx::Error{"no peripheral " + id};
    const std::string path = it->second.path + kObjects[4].suffix;
    state_->objects[path][kCharacteristic]["Value"] = value;
    // The value is stored either way; it is signalled only after a client has called StartNotify
    // on FFF4.
    if (it->second.notifying) state_->emitChanged(path, kCharacteristic, {{"Value", value}});
  }
  state_->wake();
  return {};
}

// Changes the adapter's property alone: connected peripherals stay connected and go on answering.
void FakeBluez::SetPowered(bool powered) {
  {
    std::lock_guard lock(state_->mutex);
    state_->objects[kAdapterPath][kAdapter]["Powered"] = powered;
    state_->emitChanged(kAdapterPath, kAdapter, {{"Powered", powered}});
  }
  state_->wake();
}

// Counts from the next write on. It sends nothing on the bus, so the bus thread need not be woken.
qyx::Status FakeBluez::AddRule(const std::string& id, Rule rule) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->peripherals.find(id);
  if (it == state_->peripherals.end()) return qyx::Error{"no peripheral " + id};
  it->second.rules.push_back(std::move(rule));
  return {};
}

namespace {
// Null for a name that is not in the table; callers turn that into an error before they take the
// lock.
const ObjectRow* RowOf(const std::string& name) {
  for (const auto& row : kObjects) {
    if (name == row.name) return &row;
  }
  return nullptr;
}
const char* InterfaceOf(const ObjectRow& row) {
  // Only characteristic rows have a uuid: "fff1" gives the characteristic interface, "service" the
  // service one and "device" the device one. The string_view makes this a comparison of text, not
  // of pointers.
  return row.uuid != nullptr ? kCharacteristic : std::string_view(row.name) == "service" ? kService : kDevice;
}
}  // namespace

// Changes what later calls see, without a signal. The type is not checked: a string stored as
// "Value" of "fff2" makes ReadValue answer with a variant instead of a byte array. An object or
// property that does not exist yet is created in the listing.
qyx::Status FakeBluez::SetRawProperty(const std::string& id, const std::string& object, const std::string& name,
                                      BusValue value) {
  const ObjectRow* row = RowOf(object);
  if (row == nullptr) return qyx::Error{"unknown object " + object};
  std::lock_guard lock(state_->mutex);
  auto it = state_->peripherals.find(id);
  if (it == state_->peripherals.end()) return qyx::Error{"no peripheral " + id};
  state_->objects[it->second.path + row->suffix][InterfaceOf(*row)][name] = std::move(value);
  return {};
}

// The counterpart of SetRawProperty: it sends the signal but leaves the stored objects alone, so
// GetManagedObjects goes on listing the old value. The interface name is passed on as given and
// need not fit the object.
qyx::Status FakeBluez::EmitRawChange(const std::string& id, const std::string& object, const std::string& interface,
                                     const std::string& name, BusValue value) {
  const ObjectRow* row = RowOf(object);
  if (row == nullptr) return qyx::Error{"unknown object " + object};
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->peripherals.find(id);
    if (it == state_->peripherals.end()) return qyx::Error{"no peripheral " + id};
    state_->emitChanged(it->second.path + row->suffix, interface, {{name, std::move(value)}});
  }
  state_->wake();
  return {};
}

// Returns a copy, as the bus thread may add records once the lock is released.
std::vector<WriteRecord> FakeBluez::Writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

void FakeBluez::ClearWrites() {
  std::lock_guard lock(state_->mutex);
  state_->writes.clear();
}

// The ids are gathered first because Remove takes the mutex itself and erases from the map this
// loop walks. Rules go with their peripherals, and clients see an InterfacesRemoved for each one.
void FakeBluez::Reset() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, p] : state_->peripherals) ids.push_back(id);
    state_->writes.clear();
  }
  for (const auto& id : ids) (void)Remove(id);
  SetPowered(true);
}

}  // namespace devsim
