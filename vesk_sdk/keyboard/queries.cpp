#include "keyboard/queries.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "qyx/catalogue.h"
#include "qyx/logger.h"
#include "service/service.h"
#include "utils/command_sender.h"
#include "utils/xml_writer.h"

namespace vesk::keyboard {
namespace {

using utils::Bytes;
using Reply = std::span<const uint8_t>;

// The query reports: their first four bytes, the rest zero.
enum class Query { FWInfo, KeyboardLayout, LeverInfo, OLEDInfo, ConnectionStatus, PowerInfo };
// Rows follow the Query order, because sendAndDecode uses the enum value as the index.
constexpr std::array<std::array<uint8_t, 4>, 6> kQueryReports{{
    {0x12, 0x00, 0x00, 0x00},
    {0x12, 0x12, 0x00, 0x00},
    {0x22, 0x01, 0x00, 0x00},
    {0x12, 0x07, 0x00, 0x00},
    {0x12, 0x03, 0x00, 0x00},
    {0x12, 0x01, 0x00, 0x00},
}};

// Reports of the single data loads.
constexpr std::array<uint8_t, 4> kPollingRateReport{0x12, 0x15, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kBoosterVersionReport{0x7D, 0x20, 0x01, 0x00};
constexpr std::array<uint8_t, 4> kBoosterConnReport{0x7D, 0x20, 0x02, 0x00};
constexpr std::array<uint8_t, 4> kDemoModeReport{0x12, 0x14, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kAmoledParameterReport{0x24, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 4> kAmoledModeReport{0x24, 0x01, 0x00, 0x00};

// The Decode functions use positions counted from the start of the reply, so r[4] is the first
// record byte.
constexpr size_t kRecordStart = 4;
// Stands both for a keyboard that reports this status itself and for a status query that got no
// usable reply.
constexpr uint8_t kStatusUnreachable = 255;

// Portable chassis types of the DMI tables.
constexpr std::array<int, 6> kPortableChassis{8, 9, 10, 14, 31, 32};

Bytes MakeReport(const std::array<uint8_t, 4>& head) {
  return utils::MakeReport({head[0], head[1], head[2], head[3]});
}

// One report under the library lock, failure rule applied: what comes back is a whole 64-byte
// report (a shorter one counts as failed), so every fixed reply position read below exists.
std::optional<Bytes> Exchange(const std::string& pid, const std::string& sn,
                              const std::array<uint8_t, 4>& head) {
  // The lock covers this one exchange. A loader that sends several reports lets it go in between,
  // so other commands may run between its queries.
  return utils::sendCommandWithBlockLock(utils::MakeSendStep(pid, sn, MakeReport(head)));
}

// Low byte first: 0x34 followed by 0x12 gives 0x1234. The caller must have checked that at + 1 is
// inside the reply.
uint16_t U16(Reply r, size_t at) { return static_cast<uint16_t>(r[at] | (r[at + 1] << 8)); }

// True when the reply holds `size` record bytes from byte 4 on.
bool Holds(Reply r, size_t size) { return r.size() >= kRecordStart + size; }

// Record is deduced from the decoder alone, so nothing ties it to the query: pairing a query with
// another record's decoder would still compile. A failed exchange and a reply too short to decode
// both end as nullopt, told apart by the log line.
template <typename Record>
std::optional<Record> sendAndDecode(Query q, const std::string& pid, const std::string& sn,
                                    std::optional<Record> (*decode)(Reply)) {
  auto reply = Exchange(pid, sn, kQueryReports[static_cast<size_t>(q)]);
  if (!reply || reply->empty()) {
    QLOG_DEBUG("Data empty");
    return std::nullopt;
  }
  auto record = decode(*reply);
  if (!record) QLOG_DEBUG("Decode error: reply of %zu bytes is too short", reply->size());
  return record;
}

std::optional<FirmwareInfo> getFWInfo(const std::string& pid, const std::string& sn) {
  QLOG_DEBUG("getFWInfo");
  return sendAndDecode(Query::FWInfo, pid, sn, &DecodeFirmwareInfo);
}

// The frame every data load shares: root, device_type "2", device with the product id and the
// serial number, then the data element opened with the request's data number.
class LoadReply {
 public:
  // Leaves four elements open for the loader to write into: root, device_type, device and the data
  // element.
  LoadReply(const std::string& pid, const std::string& sn, std::string_view data_element,
            int64_t data_number, bool with_sn = true) {
    w_.Start("root");
    w_.Start("device_type", {{"key", "2"}});
    w_.Start("device", {{"key", pid}});
    if (with_sn) w_.Field("sn", sn);
    w_.Start(data_element, {{"key", std::to_string(data_number)}});
  }
  xml::Writer& w() { return w_; }
  std::string Finish() {
    // Closes the four elements the constructor opened. A loader that starts an element of its own
    // must end it first, as LoadAvailableHardware does with cpu_0; otherwise these calls close the
    // wrong ones.
    for (int i = 0; i < 4; ++i) w_.End();
    std::string out;
    // A writer failure gives an empty text, which the loaders still return as an answer, not as
    // nullopt.
    if (!w_.Finish(&out)) return "";
    return out;
  }

 private:
  xml::Writer w_;
};

// CommandResp of data number 1.
struct CommandResp {
  std::string version, oled_version, dongle_version, booster_version;
  uint8_t profile_total = 0, current_effect = 0, current_profile = 0, layout = 0, nation = 0,
          lever_mode = 0, connection_status = 0, current_power = 0, idle_mode = 0,
          power_saving = 0, charging = 0, low_power_mode = 0;

  // Leaves connection_status and booster_version alone. For an unreachable keyboard the first is
  // then set to 255 and the second stays empty.
  void setDataNameToDefault() {
    version = oled_version = dongle_version = "0.0.0";
    profile_total = current_effect = current_profile = layout = nation = lever_mode = 0;
    current_power = idle_mode = power_saving = charging = low_power_mode = 0;
  }

  // Writes the same fields in the same order whatever the state, so the answer for an unreachable
  // keyboard has the shape of a full one.
  std::string Write(const std::string& pid, const std::string& sn) const {
    LoadReply r(pid, sn, "data_name", 1);
    auto& w = r.w();
    w.Field("version", version);
    w.FieldU8("profile_total", profile_total);
    w.FieldU8("current_effect", current_effect);
    w.FieldU8("current_profile", current_profile);
    w.FieldU8("layout", layout);
    w.FieldU8("nation", nation);
    w.FieldU8("lever_mode", lever_mode);
    w.Field("oled_version", oled_version);
    w.Field("dongle_version", dongle_version);
    w.FieldU8("connection_status", connection_status);
    w.FieldU8("current_power", current_power);
    w.FieldU8("idle_mode", idle_mode);
    w.FieldU8("power_saving", power_saving);
    w.FieldU8("charging", charging);
    w.FieldU8("low_power_mode", low_power_mode);
    w.Field("booster_version", booster_version);
    return r.Finish();
  }
};

// Ends in one of three ways: default values with status 255 when the keyboard is unreachable,
// nullopt when it is reachable but a needed record or the connection type is missing, and
// otherwise the full answer.
std::optional<std::string> LoadAllDeviceData(const std::string& pid, const std::string& sn) {
  CommandResp resp;
  resp.setDataNameToDefault();
  auto status = sendAndDecode(Query::ConnectionStatus, pid, sn, &DecodeConnectionStatus);
  if (!status || status->Status == kStatusUnreachable) {
    resp.connection_status = kStatusUnreachable;
    return resp.Write(pid, sn);
  }
  // All five are asked, in this order, before any failure counts.
  auto fw = getFWInfo(pid, sn);
  if (fw) {
    QLOG_DEBUG("fwInfo: {Patch:%u Minor:%u Major:%u SizeOfProfiles:%u CurrentEffectMode:%u "
               "CurrentProfileIndex:%u WirelessPatch:%u WirelessMinor:%u WirelessMajor:%u}",
               fw->Patch, fw->Minor, fw->Major, fw->SizeOfProfiles, fw->CurrentEffectMode,
               fw->CurrentProfileIndex, fw->WirelessPatch, fw->WirelessMinor, fw->WirelessMajor);
  }
  auto layout = sendAndDecode(Query::KeyboardLayout, pid, sn, &DecodeKBLayout);
  auto lever = sendAndDecode(Query::LeverInfo, pid, sn, &DecodeLeverMode);
  auto oled = sendAndDecode(Query::OLEDInfo, pid, sn, &DecodeOLEDInfo);
  auto power = sendAndDecode(Query::PowerInfo, pid, sn, &DecodePowerInfo);
  // All or nothing: one missing record drops the answer even if the other four were decoded.
  if (!fw || !layout || !lever || !oled || !power) return std::nullopt;

  resp.profile_total = fw->SizeOfProfiles;
  resp.current_effect = fw->CurrentEffectMode;
  resp.current_profile = fw->CurrentProfileIndex;
  resp.lever_mode = lever->Mode;
  resp.oled_version = VersionText(oled->Major, oled->Minor, oled->Patch);
  resp.current_power = power->CurrentPower;
  resp.idle_mode = power->IdleMode;
  resp.power_saving = power->PowerSaving;
  resp.charging = power->ChargingStatus;
  resp.low_power_mode = power->LowPowerMode;
  resp.connection_status = status->Status;
  resp.layout = layout->Layout;
  resp.nation = layout->Nation;

  // Tells the device service which profile and lever the keyboard is on; outcomes are logged by
  // the client and do not change the answer.
  service::sendKeyEventProfileReq(sn, "KeyEventSetCurrentProfile", 0, 0, 0, fw->CurrentProfileIndex);
  // The lever mode goes in the argument before the last, while the profile event above uses the
  // last one; each leaves the other's place at 0.
  service::sendKeyEventProfileReq(sn, "KeyEventSetCurrentLever", 0, 0, lever->Mode, 0);

  // This reply is optional: a failure gives the version "0" and the load goes on. The version lies
  // in reverse, so bytes 4-6 of 03 02 01 read as "1.02.03".
  if (auto booster = Exchange(pid, sn, kBoosterVersionReport)) {
    resp.booster_version = VersionText((*booster)[6], (*booster)[5], (*booster)[4]);
  } else {
    resp.booster_version = "0";
  }

  auto type = qyx::catalogue::DeviceConnectionTypeByStrPid().Get(pid);
  if (!type.found) return std::nullopt;
  // In a wireless connection the main version numbers in the firmware record are the dongle's, and
  // the keyboard's own are in the Wireless fields. Otherwise the main numbers are the keyboard's
  // and the dongle gets "0.0.0".
  if (type.value == qyx::catalogue::kConnectionWireless) {
    resp.version = VersionText(fw->WirelessMajor, fw->WirelessMinor, fw->WirelessPatch);
    resp.dongle_version = VersionText(fw->Major, fw->Minor, fw->Patch);
  } else {
    resp.version = VersionText(fw->Major, fw->Minor, fw->Patch);
    resp.dongle_version = "0.0.0";
  }
  return resp.Write(pid, sn);
}

std::optional<std::string> LoadConnectionState(const std::string& pid, const std::string& sn) {
  auto status = sendAndDecode(Query::ConnectionStatus, pid, sn, &DecodeConnectionStatus);
  LoadReply r(pid, sn, "data_number", 10);
  // A failed query is answered as 255, so the caller gets a state in either case.
  r.w().Field("connection_state", int64_t{status ? status->Status : kStatusUnreachable});
  return r.Finish();
}

std::optional<std::string> LoadAvailableHardware(const std::string& pid, const std::string&) {
  // No report is sent for this load. The values are fixed apart from cpu_temperature and
  // laptop_battery, which are both 1 on a laptop and 0 elsewhere.
  const int64_t laptop = isLaptopEnv() ? 1 : 0;
  LoadReply r(pid, "", "data_number", 12, /*with_sn=*/false);
  auto& w = r.w();
  w.Field("cpu_count", int64_t{1});
  w.Start("cpu_0");
  w.Field("cpu_frequency", int64_t{0});
  w.Field("cpu_voltage", int64_t{0});
  w.Field("cpu_temperature", laptop);
  w.Field("cpu_usage", int64_t{1});
  w.Field("cpu_fan", int64_t{0});
  w.Field("cpu_opt", int64_t{0});
  w.End();
  w.Field("gpu_count", int64_t{1});
  w.Start("gpu_0");
  w.Field("gpu_frequency", int64_t{0});
  w.Field("gpu_voltage", int64_t{0});
  w.Field("gpu_temperature", int64_t{0});
  w.Field("gpu_usage", int64_t{1});
  w.End();
  w.Field("dram_count", int64_t{1});
  w.Start("dram_0");
  w.Field("dram_frequency", int64_t{0});
  w.Field("dram_voltage", int64_t{0});
  w.Field("dram_usage", int64_t{1});
  w.End();
  w.Field("chassis_fan_count", int64_t{0});
  w.Field("vram_count", int64_t{0});
  w.Field("time_and_date", int64_t{1});
  w.Field("laptop_battery", laptop);
  return r.Finish();
}

std::optional<std::string> LoadPollingRateIndex(const std::string& pid, const std::string& sn) {
  auto reply = Exchange(pid, sn, kPollingRateReport);
  LoadReply r(pid, sn, "data_name", 16);
  // A failed exchange is answered with -1, which no reply byte can produce.
  r.w().Field("polling_rate_index", reply ? int64_t{(*reply)[4]} : int64_t{-1});
  return r.Finish();
}

// "%02d%02d" of two reply bytes, the higher position first.
std::string TwoByteText(uint8_t high, uint8_t low) {
  // The values are printed in decimal: 5 and 12 give "0512". Two bytes of 255 give "255255", six
  // characters and the terminator, so eight bytes are enough.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d%02d", high, low);
  return buf;
}

std::optional<std::string> LoadBoosterVersion(const std::string& pid, const std::string& sn) {
  auto reply = Exchange(pid, sn, kBoosterVersionReport);
  // Here a failed exchange means no answer, unlike in LoadAllDeviceData, which sends the same
  // report and falls back to "0".
  if (!reply) return std::nullopt;
  const Bytes& b = *reply;
  LoadReply r(pid, sn, "data_name", 17);
  r.w().Field("booster_version", VersionText(b[6], b[5], b[4]));
  r.w().Field("booster_vid", TwoByteText(b[9], b[8]));
  r.w().Field("booster_pid", TwoByteText(b[11], b[10]));
  return r.Finish();
}

// Data loads that answer one reply byte, and nothing when the exchange failed.
struct ByteLoad {
  int64_t data_number;
  std::array<uint8_t, 4> report;
  std::string_view element;
  // Position in the whole reply, counted from 0, not from kRecordStart.
  size_t byte;
};
// A further load of this kind needs just a row, with a number that kLoads does not use, since
// funcLoadData searches kLoads first.
constexpr std::array<ByteLoad, 3> kByteLoads{{
    {18, kBoosterConnReport, "booster_conn_state", 4},
    {19, kDemoModeReport, "demo_mode", 4},
    {201, kAmoledModeReport, "amoled_index", 3},
}};

std::optional<std::string> LoadByte(const ByteLoad& load, const std::string& pid,
                                    const std::string& sn) {
  auto reply = Exchange(pid, sn, load.report);
  if (!reply) return std::nullopt;
  LoadReply r(pid, sn, "data_name", load.data_number);
  r.w().Field(load.element, int64_t{(*reply)[load.byte]});
  return r.Finish();
}

std::optional<std::string> LoadWdlState(const std::string& pid, const std::string& sn) {
  // The switch is a constant 0; the keyboard is not asked.
  LoadReply r(pid, sn, "data_name", 20);
  r.w().Field("switch", int64_t{0});
  return r.Finish();
}

std::optional<std::string> LoadAmoledParameter(const std::string& pid, const std::string& sn) {
  auto reply = Exchange(pid, sn, kAmoledParameterReport);
  if (!reply) return std::nullopt;
  const Bytes& b = *reply;
  LoadReply r(pid, sn, "data_name", 200);
  // Byte 3 packs two values, high half first: 0x35 gives amoled_function 3 and subfunction 5.
  r.w().Field("amoled_function", int64_t{b[3] >> 4});
  r.w().Field("subfunction", int64_t{b[3] & 0x0F});
  r.w().Field("parameter", int64_t{b[4]});
  return r.Finish();
}

using LoadFn = std::optional<std::string> (*)(const std::string&, const std::string&);
constexpr std::array<std::pair<int64_t, LoadFn>, 7> kLoads{{
    {1, &LoadAllDeviceData},
    {10, &LoadConnectionState},
    {12, &LoadAvailableHardware},
    {16, &LoadPollingRateIndex},
    {17, &LoadBoosterVersion},
    {20, &LoadWdlState},
    {200, &LoadAmoledParameter},
}};

// First line of a small sysfs file, white space trimmed; empty when unreadable.
std::string ReadAttribute(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened and one without a line both give an empty text, so callers need
  // no separate error path.
  if (!in || !std::getline(in, line)) return "";
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = line.find_last_not_of(" \t\r\n");
  return line.substr(first, last - first + 1);
}

bool PortableChassis(const std::filesystem::path& root) {
  const std::string text = ReadAttribute(root / "sys/class/dmi/id/chassis_type");
  // Three digits at most keep the number below 1000, so the sum in the loop cannot overflow. A
  // character other than a digit makes the type unknown: "10" becomes 1 * 10 + 0 = 10, which is in
  // the list.
  if (text.empty() || text.size() > 3) return false;
  int type = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    type = type * 10 + (c - '0');
  }
  for (int portable : kPortableChassis) {
    if (type == portable) return true;
  }
  return false;
}

bool SystemBattery(const std::filesystem::path& root) {
  std::error_code ec;
  // The error_code form makes a missing or unreadable directory count as no battery instead of
  // throwing.
  std::filesystem::directory_iterator it(root / "sys/class/power_supply", ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // A supply without a scope file reads as an empty scope, which differs from "Device", so its
    // battery counts as the system's own.
    const auto& supply = it->path();
    // A peripheral's battery (a wireless mouse, a keyboard) has scope Device.
    if (ReadAttribute(supply / "type") == "Battery" && ReadAttribute(supply / "scope") != "Device") {
      return true;
    }
  }
  return false;
}

std::mutex& RootLock() {
  static std::mutex lock;
  return lock;
}
// Read or change the path only while holding RootLock, as the returned reference itself gives no
// protection.
std::filesystem::path& Root() {
  static std::filesystem::path root = "/";
  return root;
}

}  // namespace

std::optional<FirmwareInfo> DecodeFirmwareInfo(Reply r) {
  // The last field is the 16-bit value at bytes 13-14, so 11 record bytes, or a reply of at least
  // 15, are needed.
  if (!Holds(r, 11)) return std::nullopt;
  return FirmwareInfo{r[4], r[5], U16(r, 6), r[8], r[9], r[10], r[11], r[12], U16(r, 13)};
}

std::optional<KBLayout> DecodeKBLayout(Reply r) {
  if (!Holds(r, 2)) return std::nullopt;
  return KBLayout{r[4], r[5]};
}

std::optional<LeverMode> DecodeLeverMode(Reply r) {
  if (!Holds(r, 1)) return std::nullopt;
  return LeverMode{r[4]};
}

std::optional<OLEDInfo> DecodeOLEDInfo(Reply r) {
  // Two single bytes and a 16-bit patch at bytes 6-7 make four record bytes.
  if (!Holds(r, 4)) return std::nullopt;
  return OLEDInfo{r[4], r[5], U16(r, 6)};
}

std::optional<ConnectionStatus> DecodeConnectionStatus(Reply r) {
  if (!Holds(r, 1)) return std::nullopt;
  return ConnectionStatus{r[4]};
}

std::optional<PowerInfo> DecodePowerInfo(Reply r) {
  // Byte 4 is skipped: the five values sit in bytes 5-9, hence six record bytes and not five.
  if (!Holds(r, 6)) return std::nullopt;
  return PowerInfo{r[5], r[6], r[7], r[8], r[9]};
}

// The parts are printed in hexadecimal, the last two padded to two digits: 1, 10, 5 gives
// "1.0a.05". Three full 32-bit parts take 26 characters with the dots, so the buffer holds the
// longest result.
std::string VersionText(uint32_t major, uint32_t minor, uint32_t patch) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%x.%02x.%02x", major, minor, patch);
  return buf;
}

bool isLaptopEnv(const std::filesystem::path& root) {
  // One sign is enough; the power supplies are not read when the chassis type already settles it.
  return PortableChassis(root) || SystemBattery(root);
}

bool isLaptopEnv() {
  std::filesystem::path root;
  {
    // The path is copied under the lock and the files are read after it is let go, so
    // SetSystemRoot does not wait for file access.
    std::lock_guard<std::mutex> hold(RootLock());
    root = Root();
  }
  return isLaptopEnv(root);
}

void SetSystemRoot(std::filesystem::path root) {
  std::lock_guard<std::mutex> hold(RootLock());
  Root() = std::move(root);
}

// Takes nothing from the request: it writes the total and then one count element per connected
// keyboard, with keys starting at 1.
std::optional<std::string> funcQuery(const std::string&, const std::string&, const Function&) {
  const auto keyboards = service::GetConnectedKeyboardList();
  xml::Writer w;
  w.Start("root");
  w.Field("total", static_cast<int64_t>(keyboards.size()));
  int64_t position = 0;
  for (const auto& k : keyboards) {
    w.Start("count", {{"key", std::to_string(++position)}});
    w.Field("device_mode", "-1");
    w.Field("support_sn", "1");
    w.Field("vid", std::to_string(k.VendorID));
    w.Field("pid", std::to_string(k.ProductID));
    w.Field("sn", k.SerialNumber);
    // The element is written for other connection types too, but left empty.
    w.Field("unify_dongle_sn",
            k.ConnectionType == qyx::catalogue::kConnectionVorn ? k.DongleSN : std::string());
    w.Field("model_name", "KQ20");
    w.Field("display_name", k.Name);
    w.Field("live_update", kLiveUpdateURL);
    w.Field("server", kServerURL);
    w.Field("idx", "KQ20");
    w.Field("finished_code", "2");
    w.Field("time", "180");
    w.Field("command", "");
    w.Field("sync", "1");
    w.Field("state", "1");
    w.Field("macro", "");
    w.Field("multi_keyboard_layout", "1");
    w.Field("keyboard_key_zone", "100");
    w.End();
  }
  w.End();
  std::string out;
  // As in LoadReply, a writer failure gives an empty text and not nullopt.
  if (!w.Finish(&out)) return std::string();
  return out;
}

std::optional<std::string> funcLoadData(const std::string& pid, const std::string& sn,
                                        const Function& f) {
  QLOG_DEBUG("FuncLoadData DataNumber %lld", static_cast<long long>(f.data_number));
  // Loads with code of their own come first, then the one-byte loads. A number in neither table
  // gives nullopt and sends nothing to the keyboard.
  for (const auto& [number, load] : kLoads) {
    if (number == f.data_number) return load(pid, sn);
  }
  for (const auto& load : kByteLoads) {
    if (load.data_number == f.data_number) return LoadByte(load, pid, sn);
  }
  return std::nullopt;
}

}  // namespace vesk::keyboard
