/*
 * Translates between the JSON messages of the simulator and its C++ types, and carries them as one
 * JSON document per line over a unix socket. Small field readers check presence, type and fallback
 * for one key each; the larger parsers collect their results, return the first error found, and
 * only then fill in the device, interface or rule. Parsing therefore yields either a complete
 * value or an error text fit to send back. LineChannel does the framing for both requests and
 * replies, and ConnectUnix opens the socket it runs on.
 */
#include "protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text.h"

namespace devsim::protocol {
namespace {

struct RoleName {
  Role role;
  const char* name;
};
// Used in both directions, by RoleText for writing and InterfaceSpecFromJson for reading, so a
// role needs only one entry here to survive a round trip.
constexpr RoleName kRoles[] = {{Role::kControl, "control"}, {Role::kEvent, "event"}, {Role::kOther, "other"}};

struct ActionName {
  Rule::Action action;
  const char* name;
};
// An action missing from this table cannot be requested: RuleFromJson rejects names it does not
// find here.
constexpr ActionName kActions[] = {
    {Rule::Action::kReply, "reply"},
    {Rule::Action::kFfAa, "ffaa"},
    {Rule::Action::kSilence, "silence"},
    {Rule::Action::kDelay, "delay"},
    {Rule::Action::kWriteError, "write_error"},
    {Rule::Action::kBusy, "busy"},
};

const char* RoleText(Role r) {
  for (const auto& k : kRoles) {
    if (k.role == r) return k.name;
  }
  return "other";
}

// The fallback applies only when the key is absent; a present value of another type, null
// included, is an error.
qyx::Result<std::string> TextField(const json& obj, const char* key, const std::string& fallback) {
  if (!obj.contains(key)) return fallback;
  if (!obj[key].is_string()) return qyx::Error{std::string("\"") + key + "\" must be text"};
  return obj[key].get<std::string>();
}

qyx::Result<std::vector<uint8_t>> HexField(const json& obj, const char* key) {
  auto text = TextField(obj, key, "");
  // The error is wrapped anew because the two results hold different value types.
  if (!text) return qyx::Error{text.error()};
  auto bytes = FromHex(*text);
  if (!bytes) return qyx::Error{std::string("\"") + key + "\" must be hex bytes"};
  return *bytes;
}

qyx::Result<bool> BoolField(const json& obj, const char* key, bool fallback) {
  if (!obj.contains(key)) return fallback;
  const json& v = obj[key];
  if (v.is_boolean()) return v.get<bool>();
  // Text is accepted too, since the command line sends key=value pairs as strings: booster=true
  // arrives as "true".
  if (v.is_string() && (v == "true" || v == "false")) return v == "true";
  return qyx::Error{std::string("\"") + key + "\" must be true or false"};
}

qyx::Result<InterfaceSpec> InterfaceSpecFromJson(const json& obj) {
  if (!obj.is_object()) return qyx::Error{"an interface must be an object"};
  InterfaceSpec layout;
  auto role = TextField(obj, "role", "other");
  if (!role) return qyx::Error{role.error()};
  bool known = false;
  for (const auto& k : kRoles) {
    if (*role == k.name) {
      layout.role = k.role;
      known = true;
    }
  }
  if (!known) return qyx::Error{"unknown role: " + *role};
  // Page and interface number have no fallback and must be given; usage, numbering and size may be
  // left out.
  auto page = IntField(obj, "usage_page");
  auto usage = IntField(obj, "usage", 1);
  auto number = IntField(obj, "interface_number");
  auto numbered = BoolField(obj, "numbered", false);
  auto size = IntField(obj, "report_size", 64);
  // Every result must be checked before it is dereferenced below.
  if (!page) return qyx::Error{page.error()};
  if (!usage) return qyx::Error{usage.error()};
  if (!number) return qyx::Error{number.error()};
  if (!numbered) return qyx::Error{numbered.error()};
  if (!size) return qyx::Error{size.error()};
  // Checked on the 64-bit values, as the casts below would silently wrap: 0x10001 would become 1.
  if (*page < 0 || *page > 0xFFFF || *usage < 0 || *usage > 0xFFFF) {
    return qyx::Error{"usage page and usage must fit 16 bits"};
  }
  if (*size < 2 || *size > 4096) return qyx::Error{"report_size must be 2..4096"};
  layout.usage_page = static_cast<uint16_t>(*page);
  layout.usage = static_cast<uint16_t>(*usage);
  layout.interface_number = static_cast<int>(*number);
  layout.numbered = *numbered;
  layout.report_size = static_cast<int>(*size);
  return layout;
}

// Takes the key as a parameter because the presets and paired devices call it "pid" and the full
// device form "product_id".
qyx::Result<uint16_t> ProductId(const json& obj, const char* key) {
  auto pid = IntField(obj, key);
  if (!pid) return qyx::Error{pid.error()};
  if (*pid < 0 || *pid > 0xFFFF) return qyx::Error{"product id must fit 16 bits"};
  return static_cast<uint16_t>(*pid);
}

// The devices behind a receiver: [{"pid", "serial", "control_report_id", "event_report_id"
// [, "status", "booster"]}].
qyx::Result<std::vector<PairedDeviceSetup>> PairedFromJson(const json& obj) {
  std::vector<PairedDeviceSetup> out;
  // No "paired" key means no paired devices, which matches ToJson leaving the key out for an empty
  // list.
  if (!obj.contains("paired")) return out;
  if (!obj["paired"].is_array()) return qyx::Error{"\"paired\" must be a list"};
  for (const auto& p : obj["paired"]) {
    if (!p.is_object()) return qyx::Error{"a paired device must be an object"};
    PairedDeviceSetup spec;
    auto pid = ProductId(p, "pid");
    auto serial = TextField(p, "serial", "");
    // Both report ids are required; status and booster fall back to the defaults of
    // PairedDeviceSetup.
    auto control = IntField(p, "control_report_id");
    auto event = IntField(p, "event_report_id");
    auto status = IntField(p, "status", spec.status);
    auto booster = BoolField(p, "booster", spec.booster);
    if (!pid) return qyx::Error{pid.error()};
    if (!serial) return qyx::Error{serial.error()};
    if (!booster) return qyx::Error{booster.error()};
    // Going through pointers lets one loop check three results: first that each was read, then
    // that it fits the single byte it is cast to.
    for (const auto* r : {&control, &event, &status}) {
      if (!*r) return qyx::Error{r->error()};
      if (**r < 0 || **r > 255) return qyx::Error{"paired report ids and status must be 0..255"};
    }
    spec.product_id = *pid;
    spec.serial = *serial;
    spec.control_report_id = static_cast<uint8_t>(*control);
    spec.event_report_id = static_cast<uint8_t>(*event);
    spec.status = static_cast<uint8_t>(*status);
    spec.booster = *booster;
    out.push_back(std::move(spec));
  }
  return out;
}

json PairedJson(const std::vector<PairedDeviceSetup>& paired) {
  json list = json::array();
  for (const auto& p : paired) {
    // Uses the same keys that PairedFromJson reads, so the two must change together.
    list.push_back({{"pid", p.product_id},
                    {"serial", p.serial},
                    {"control_report_id", p.control_report_id},
                    {"event_report_id", p.event_report_id},
                    {"status", p.status},
                    {"booster", p.booster}});
  }
  return list;
}

}  // namespace

qyx::Result<int64_t> IntField(const json& obj, const char* key, int64_t fallback) {
  // An absent key gives the fallback, but a present, malformed value is still an error.
  if (!obj.contains(key)) return fallback;
  return IntField(obj, key);
}

qyx::Result<int64_t> IntField(const json& obj, const char* key) {
  const std::string bad = std::string("\"") + key + "\" must be a whole number";
  if (!obj.is_object() || !obj.contains(key)) return qyx::Error{std::string("missing \"") + key + "\""};
  const json& v = obj[key];
  // A JSON number with a fraction, even 3.0, is not an integer to the parser and is refused below.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_string()) return qyx::Error{bad};
  const std::string text = v.get<std::string>();
  try {
    size_t used = 0;
    // Base 0 takes the base from the prefix: "6787" is decimal, "0x10" gives 16 and "010" is octal
    // 8.
    int64_t n = std::stoll(text, &used, 0);
    // stoll stops at the first character it cannot use; "12ab" gives 12 with used at 2 of 4, and
    // is refused here.
    if (used != text.size()) return qyx::Error{bad};
    return n;
  } catch (const std::exception&) {
    // stoll throws for text without a number and for values beyond 64 bits; both become the
    // ordinary error.
    return qyx::Error{bad};
  }
}

// The keys match those PlugSpecFromJson reads under "device", so a description with at least one
// interface can be plugged again from this output.
json ToJson(const DeviceSpec& layout) {
  json ifaces = json::array();
  for (const auto& i : layout.interfaces) {
    ifaces.push_back({{"role", RoleText(i.role)},
                      {"usage_page", i.usage_page},
                      {"usage", i.usage},
                      {"interface_number", i.interface_number},
                      {"numbered", i.numbered},
                      {"report_size", i.report_size}});
  }
  json out = {{"vendor_id", layout.vendor_id},
          {"product_id", layout.product_id},
          {"release_number", layout.release_number},
          {"serial", layout.serial},
          {"manufacturer", layout.manufacturer},
          {"product", layout.product},
          {"bus_type", layout.bus_type},
          {"status", layout.status},
          {"booster", layout.booster},
          {"interfaces", ifaces}};
  if (!layout.paired.empty()) out["paired"] = PairedJson(layout.paired);
  return out;
}

// Counterpart of InterfaceFromJson, which reads these same keys when the client receives a
// hot-plug event.
json ToJson(const platform::hotplug::HidInterface& i) {
  return {{"path", i.path},
          {"vendor_id", i.vendor_id},
          {"product_id", i.product_id},
          {"serial_number", i.serial_number},
          {"usage_page", i.usage_page},
          {"usage", i.usage},
          {"interface_number", i.interface_number},
          {"bus_type", i.bus_type}};
}

qyx::Result<platform::hotplug::HidInterface> InterfaceFromJson(const json& obj) {
  if (!obj.is_object()) return qyx::Error{"an interface must be an object"};
  platform::hotplug::HidInterface i;
  // Missing keys take neutral defaults, with -1 for the interface number because 0 is a real one.
  // Only a key of the wrong type makes the interface malformed.
  auto path = TextField(obj, "path", "");
  auto serial = TextField(obj, "serial_number", "");
  auto vid = IntField(obj, "vendor_id", 0);
  auto pid = IntField(obj, "product_id", 0);
  auto page = IntField(obj, "usage_page", 0);
  auto usage = IntField(obj, "usage", 0);
  auto number = IntField(obj, "interface_number", -1);
  auto bus = IntField(obj, "bus_type", 0);
  if (!path || !serial || !vid || !pid || !page || !usage || !number || !bus) {
    return qyx::Error{"malformed interface"};
  }
  i.path = *path;
  i.serial_number = *serial;
  i.vendor_id = static_cast<uint16_t>(*vid);
  i.product_id = static_cast<uint16_t>(*pid);
  i.usage_page = static_cast<uint16_t>(*page);
  i.usage = static_cast<uint16_t>(*usage);
  i.interface_number = static_cast<int>(*number);
  i.bus_type = static_cast<int>(*bus);
  return i;
}

qyx::Result<DeviceSpec> PlugSpecFromJson(const json& obj) {
  if (!obj.is_object()) return qyx::Error{"a device must be an object"};
  // There are two forms: a preset with a few settings beside it, or a full description under
  // "device". If both are given, the preset wins.
  if (obj.contains("preset")) {
    auto preset = TextField(obj, "preset", "");
    auto pid = ProductId(obj, "pid");
    auto serial = TextField(obj, "serial", "");
    // Checked for every preset, but only keyboard and mouse use it.
    auto shared = BoolField(obj, "shared_node", false);
    if (!preset) return qyx::Error{preset.error()};
    if (!pid) return qyx::Error{pid.error()};
    if (!serial) return qyx::Error{serial.error()};
    if (!shared) return qyx::Error{shared.error()};
    DeviceSpec layout;
    if (*preset == "keyboard") {
      layout = UsbKeyboard(*pid, *serial, *shared);
    } else if (*preset == "mouse") {
      layout = UsbMouse(*pid, *serial, *shared);
    } else if (*preset == "receiver") {
      auto paired = PairedFromJson(obj);
      if (!paired) return qyx::Error{paired.error()};
      layout = Receiver(*pid, *serial, std::move(*paired));
    } else if (*preset == "keyboard_receiver") {
      layout = KeyboardReceiver(*pid, *serial);
    } else {
      return qyx::Error{"unknown preset: " + *preset};
    }
    // Read after the preset is built, so its own value is the fallback: a keyboard_receiver keeps
    // status 255 unless the message gives another.
    auto status = IntField(obj, "status", layout.status);
    auto booster = BoolField(obj, "booster", layout.booster);
    if (!status || *status < 0 || *status > 255) return qyx::Error{"\"status\" must be 0..255"};
    if (!booster) return qyx::Error{booster.error()};
    layout.status = static_cast<uint8_t>(*status);
    layout.booster = *booster;
    return layout;
  }
  if (!obj.contains("device") || !obj["device"].is_object()) {
    return qyx::Error{"give \"preset\" or \"device\""};
  }
  const json& d = obj["device"];
  // The fresh DeviceSpec supplies the fallbacks below, so its defaults are defined in one place.
  // Only the product id is required among these fields.
  DeviceSpec layout;
  auto vid = IntField(d, "vendor_id", layout.vendor_id);
  auto pid = ProductId(d, "product_id");
  auto release = IntField(d, "release_number", layout.release_number);
  auto serial = TextField(d, "serial", "");
  auto manufacturer = TextField(d, "manufacturer", layout.manufacturer);
  auto product = TextField(d, "product", "");
  auto bus = IntField(d, "bus_type", layout.bus_type);
  auto status = IntField(d, "status", layout.status);
  auto booster = BoolField(d, "booster", layout.booster);
  // Must come before the range checks, which dereference these results.
  for (const auto* r : {&vid, &release, &bus, &status}) {
    if (!*r) return qyx::Error{r->error()};
  }
  if (!pid) return qyx::Error{pid.error()};
  if (!serial || !manufacturer || !product) return qyx::Error{"device texts must be text"};
  if (!booster) return qyx::Error{booster.error()};
  if (*vid < 0 || *vid > 0xFFFF || *release < 0 || *release > 0xFFFF || *status < 0 || *status > 255) {
    return qyx::Error{"device number out of range"};
  }
  layout.vendor_id = static_cast<uint16_t>(*vid);
  layout.product_id = *pid;
  layout.release_number = static_cast<uint16_t>(*release);
  layout.serial = *serial;
  layout.manufacturer = *manufacturer;
  layout.product = *product;
  layout.bus_type = static_cast<int>(*bus);
  layout.status = static_cast<uint8_t>(*status);
  layout.booster = *booster;
  auto paired = PairedFromJson(d);
  if (!paired) return qyx::Error{paired.error()};
  layout.paired = std::move(*paired);
  // An empty list is refused as well, so a device plugged in this form has at least one interface.
  if (!d.contains("interfaces") || !d["interfaces"].is_array() || d["interfaces"].empty()) {
    return qyx::Error{"a device needs a list of \"interfaces\""};
  }
  for (const auto& i : d["interfaces"]) {
    auto iface = InterfaceSpecFromJson(i);
    // One bad interface rejects the whole device.
    if (!iface) return qyx::Error{iface.error()};
    layout.interfaces.push_back(*iface);
  }
  return layout;
}

qyx::Result<Rule> RuleFromJson(const json& obj) {
  Rule rule;
  // Every field is optional: the action defaults to "reply", and the numbers to no delay, -1 times
  // and a busy count of 0.
  auto prefix = HexField(obj, "prefix");
  auto action = TextField(obj, "action", "reply");
  auto reply = HexField(obj, "reply");
  auto delay = IntField(obj, "delay_ms", 0);
  auto times = IntField(obj, "times", -1);
  auto error_text = TextField(obj, "error_text", "");
  auto busy_count = IntField(obj, "busy_count", 0);
  if (!busy_count || *busy_count < 0 || *busy_count > 1000) return qyx::Error{"\"busy_count\" must be 0..1000"};
  if (!prefix) return qyx::Error{prefix.error()};
  if (!action) return qyx::Error{action.error()};
  if (!reply) return qyx::Error{reply.error()};
  // The upper bound is 600000 ms, or ten minutes.
  if (!delay || *delay < 0 || *delay > 600000) return qyx::Error{"\"delay_ms\" must be 0..600000"};
  // -1 is both the default and the lowest value accepted.
  if (!times || *times < -1) return qyx::Error{"\"times\" must be -1 or more"};
  if (!error_text) return qyx::Error{error_text.error()};
  bool known = false;
  // The name must match a table entry exactly, including case.
  for (const auto& k : kActions) {
    if (*action == k.name) {
      rule.action = k.action;
      known = true;
    }
  }
  if (!known) return qyx::Error{"unknown action: " + *action};
  rule.prefix = *prefix;
  rule.reply = *reply;
  rule.delay = std::chrono::milliseconds(*delay);
  rule.times = static_cast<int>(*times);
  rule.error_text = *error_text;
  rule.busy_count = static_cast<int>(*busy_count);
  return rule;
}

json Ok() { return {{"ok", true}}; }

json Fail(const std::string& error) { return {{"ok", false}, {"error", error}}; }

bool LineChannel::Send(const json& message) {
  // Indent -1 keeps the message on one line, and line breaks inside strings are escaped, so the
  // newline added below is the only one and can mark the end. The replace handler swaps invalid
  // UTF-8 for a substitute character, where the default would throw.
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  size_t sent = 0;
  while (sent < line.size()) {
    // send may take only part of the line, so the loop goes on from what was accepted.
    // MSG_NOSIGNAL makes a vanished peer an error return here instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool LineChannel::Receive(json* message) {
  // Looks in the buffer before reading the socket: one recv may bring several lines, and each call
  // hands out just one. If the buffer holds two full lines, the second call returns without
  // touching the socket. A false result means the peer hung up, reading failed or the line grew
  // too long.
  for (;;) {
    size_t eol = buffer_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      // Bytes after the newline stay in place as the start of the next message.
      buffer_.erase(0, eol + 1);
      *message = json::parse(line, nullptr, false);
      // An unreadable line still counts as received, but as null, so the stream stays in step and
      // callers check for an object.
      if (message->is_discarded()) *message = nullptr;
      return true;
    }
    // A runaway peer cannot make us buffer without bound.
    if (buffer_.size() > (1u << 20)) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed its side; an unfinished line left in the buffer is not delivered.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  // Strictly shorter than sun_path, so the zeroed address keeps a terminator after the copied
  // path. A longer path is refused, not cut, as a cut one would name a different socket.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // SOCK_CLOEXEC keeps the descriptor out of programs started by this process. On success the
  // caller owns it and must close it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace devsim::protocol
