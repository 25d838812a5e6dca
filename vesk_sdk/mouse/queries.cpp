// Query handlers of the mouse library: device data by number and the list of connected mice.
#include <string_view>
#include <vector>

#include "mouse/mouse.h"
#include "qyx/catalogue.h"
#include "qyx/logger.h"
#include "service/service.h"
#include "utils/command_sender.h"
#include "utils/xml_writer.h"

namespace vesk::mouse {
namespace {

using utils::Bytes;

// Builds a report whose first bytes are `head` and exchanges it under the library's send lock. An
// empty optional means that no reply was obtained, so callers must test it before they index the
// bytes.
std::optional<Bytes> Query(const std::string& pid, const std::string& sn,
                           std::initializer_list<uint8_t> head) {
  return utils::sendCommandWithBlockLock(utils::MakeSendStep(pid, sn, utils::MakeReport(head)));
}

// One answer field: a number or a text, written in record order.
struct Field {
  // A view, not a copy: the name must outlive the field. The callers here pass string literals,
  // while text is owned because it is often built on the spot.
  std::string_view name;
  std::string text;
};

Field Num(std::string_view name, int64_t value) { return {name, std::to_string(value)}; }

// <root><device_type key="1"><device key=pid><data_name key=n>fields</data_name>...</root>
std::string CommandResponse(const std::string& pid, int64_t data_number,
                            const std::vector<Field>& fields) {
  // The four End calls close the four Start calls in reverse order, so a new level needs one of
  // each. If the writer cannot finish, the result is an empty string.
  xml::Writer w;
  w.Start("root");
  w.Start("device_type", {{"key", "1"}});
  w.Start("device", {{"key", pid}});
  w.Start("data_name", {{"key", std::to_string(data_number)}});
  for (const auto& f : fields) w.Field(f.name, f.text);
  w.End();
  w.End();
  w.End();
  w.End();
  std::string out;
  if (!w.Finish(&out)) return {};
  return out;
}

// Takes positions, not values, most significant part first. The callers pass falling positions
// because the reply holds the low part first: bytes 4-6 of 0A 02 01, read as 6, 5, 4, give
// "1.02.0a".
std::string VersionAt(const Bytes& r, size_t high, size_t mid, size_t low) {
  return VersionText(r[high], r[mid], r[low]);
}

// Gathers the answer to data number 0 from up to three exchanges. The first query and the
// connection lookup are required, and either failing gives nullopt; the booster queries are
// optional and fall back to "0".
std::optional<std::vector<Field>> DeviceInfo(const std::string& pid, const std::string& sn) {
  auto r = Query(pid, sn, {0x12, 0x00, 0x00, 0x00});
  if (!r) {
    QLOG_ERROR("Failed to get firmware info");
    return std::nullopt;
  }
  // The device counts profiles from 0 and the interface from 1, so a reply byte of 0 is reported
  // as profile 1. The same number is posted as the current profile before the connection lookup,
  // so the post happens even if that lookup then fails.
  const int64_t profile = (*r)[10] + 1;
  (void)service::sendKeyEventProfileReq(sn, "KeyEventSetCurrentProfile", 0, 0, 0, profile);
  auto connection = qyx::catalogue::DeviceConnectionTypeByStrPid().Get(pid);
  if (!connection.found) {
    QLOG_ERROR("Device not found: %s %s", sn.c_str(), pid.c_str());
    return std::nullopt;
  }
  std::string version;
  std::string rf_version;
  // The connection type decides what bytes 4-6 mean. On a wireless connection they are the rf
  // version and the mouse's own version sits in bytes 14-16; otherwise they are the version itself
  // and the rf version is "0".
  if (connection.value == qyx::catalogue::kConnectionWireless) {
    version = VersionAt(*r, 16, 15, 14);
    rf_version = VersionAt(*r, 6, 5, 4);
  } else {
    version = VersionAt(*r, 6, 5, 4);
    rf_version = "0";
  }
  std::string booster_version = "0";
  // Asks first whether a booster is connected, and reads its version only when byte 4 of that
  // reply is 1.
  auto connected = Query(pid, sn, {0x7D, 0x20, 0x02, 0x00});
  if (connected && (*connected)[4] == 1) {
    if (auto v = Query(pid, sn, {0x7D, 0x20, 0x01, 0x00})) booster_version = VersionAt(*v, 6, 5, 4);
  }
  return std::vector<Field>{{"version", version},
                            Num("effect_number", (*r)[9]),
                            Num("profile_number", (*r)[8]),
                            Num("profile", profile),
                            Num("currentdpichannel", (*r)[11]),
                            Num("currentdpi", 255),
                            {"rf_version", rf_version},
                            {"usb_version", "0"},
                            Num("type", 0),
                            Num("stick_mode", -1),
                            {"booster_version", booster_version}};
}

// Maps a data number to its answer fields. Some numbers need a device exchange, others have a
// fixed answer. A nullopt makes funcLoadData return no response at all, so a case that should
// still answer without a reply must supply its own default.
std::optional<std::vector<Field>> LoadFields(const std::string& pid, const std::string& sn,
                                             int64_t data_number) {
  switch (data_number) {
    case 0:
      return DeviceInfo(pid, sn);
    case 5: {
      auto r = Query(pid, sn, {0x12, 0x07, 0x00, 0x00});
      if (!r) {
        QLOG_ERROR("Failed to get power info");
        return std::nullopt;
      }
      // Bytes 5 and 6 are device values and go out as interface indexes: 255 becomes sleep index 5
      // and 20 becomes low-power index 2. A value outside the tables is reported as 0.
      return std::vector<Field>{Num("power", (*r)[4]),
                                Num("charging", (*r)[9]),
                                Num("timetosleep", timeToSleepDict((*r)[5])),
                                Num("lowpowertoshine", lowPowerDict((*r)[6])),
                                Num("powersavingmode", 0),
                                Num("dongleparingswitch", -1)};
    }
    case 11: {
      // This product is reported alive without any exchange.
      if (pid == "6802") return std::vector<Field>{Num("mouseisalive", 1)};
      auto r = Query(pid, sn, {0x12, 0x00, 0x02, 0x00});
      if (!r) {
        QLOG_ERROR("Failed to get mouse alive info");
        return std::nullopt;
      }
      return std::vector<Field>{Num("mouseisalive", (*r)[4])};
    }
    case 16: {
      auto r = Query(pid, sn, {0x12, 0x00, 0x08, 0x00});
      if (!r) {
        QLOG_ERROR("Failed to get autonomous mode info");
        return std::nullopt;
      }
      return std::vector<Field>{Num("enable", (*r)[4])};
    }
    case 17:
      return std::vector<Field>{Num("support", 0)};
    case 19:
      return std::vector<Field>{Num("pid", 0)};
    case 20: {
      auto r = Query(pid, sn, {0x7D, 0x20, 0x02, 0x00});
      // Unlike the power or alive query, a missing reply is an answer here: it reads as not
      // connected, 0.
      return std::vector<Field>{Num("connect", r ? (*r)[4] : 0)};
    }
    case 21: {
      auto r = Query(pid, sn, {0x7D, 0x20, 0x01, 0x00});
      // A missing reply gives version "0", the same default that DeviceInfo uses for the booster.
      return std::vector<Field>{{"version", r ? VersionAt(*r, 6, 5, 4) : "0"}};
    }
    case 24: {
      auto fresh = service::refreshDeviceSN(pid, sn);
      if (!fresh.ok()) {
        QLOG_ERROR("Failed to refresh device SN");
        return std::nullopt;
      }
      // The outer device key in the response stays the pid; the new serial number travels just in
      // this field.
      return std::vector<Field>{{"sn", *fresh}};
    }
    default:
      QLOG_ERROR("DataNumber %lld not supported", static_cast<long long>(data_number));
      return std::nullopt;
  }
}

// Dongle and wireless connections share mode 2, Bluetooth is 3, and any other type falls to 0.
int64_t DeviceMode(std::string_view connection_type) {
  if (connection_type == qyx::catalogue::kConnectionVorn ||
      connection_type == qyx::catalogue::kConnectionWireless) {
    return 2;
  }
  if (connection_type == qyx::catalogue::kConnectionBluetooth) return 3;
  return 0;
}

}  // namespace

// The fields are collected before any XML is written, so a failed query leaves no half-built
// response.
std::optional<std::string> funcLoadData(const std::string& pid, const std::string& sn,
                                        const Function& f) {
  QLOG_DEBUG("FuncLoadData DataNumber %lld", static_cast<long long>(f.data_number));
  auto fields = LoadFields(pid, sn, f.data_number);
  if (!fields) return std::nullopt;
  return CommandResponse(pid, f.data_number, *fields);
}

// Needs no device exchange of its own and ignores its arguments: the list comes from the device
// service. With no mice the result is "<root><total>0</total></root>".
std::optional<std::string> funcQueryDevice(const std::string&, const std::string&,
                                           const Function&) {
  const auto mice = service::GetConnectedMouseList();
  std::string records;
  for (size_t i = 0; i < mice.size(); ++i) {
    const auto& d = mice[i];
    // Each mouse gets its own writer, so a record that cannot be finished is left out without
    // spoiling the others. The key counts from 1.
    xml::Writer w;
    w.Start("count", {{"key", std::to_string(i + 1)}});
    w.Field("device_mode", DeviceMode(d.ConnectionType));
    w.Field("vid", static_cast<int64_t>(d.VendorID));
    w.Field("pid", static_cast<int64_t>(d.ProductID));
    // The element is left out altogether when there is no dongle serial number, rather than
    // written empty.
    if (!d.DongleSN.empty()) w.Field("dg_sn", d.DongleSN);
    w.Field("sn", d.SerialNumber);
    w.Field("model_name", d.Name);
    w.Field("display_name", d.Name);
    w.Field("live_update", kLiveUpdateAddress);
    w.Field("server", kServerAddress);
    w.Field("idx", d.Name);
    w.Field("finished_code", int64_t{35});
    w.Field("time", int64_t{180});
    w.Field("command", "");
    w.Field("sync", int64_t{0});
    w.Field("state", int64_t{0});
    w.Field("macro", int64_t{0});
    w.End();
    std::string one;
    if (w.Finish(&one)) records += one;
  }
  return "<root><total>" + std::to_string(mice.size()) + "</total>" + records + "</root>";
}

}  // namespace vesk::mouse
