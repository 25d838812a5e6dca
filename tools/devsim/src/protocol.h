#pragma once
// The devsim socket protocol: one JSON object per line each way. Every request carries "cmd";
// every answer carries "ok" and, when false, "error".
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "devsim/world.h"
#include "qyx/result.h"

namespace devsim::protocol {

using nlohmann::json;

// An integer field given as a JSON number or as text ("6787", "0xFF00").
qyx::Result<int64_t> IntField(const json& obj, const char* key, int64_t fallback);
qyx::Result<int64_t> IntField(const json& obj, const char* key);

json ToJson(const DeviceSpec& layout);
json ToJson(const platform::hotplug::HidInterface& iface);
qyx::Result<platform::hotplug::HidInterface> InterfaceFromJson(const json& obj);

// A device to plug: {"preset":"keyboard"|"mouse","pid":N,"serial":S[,"shared_node":true]},
// {"preset":"receiver","pid":N,"serial":S,"paired":[{"pid","serial","control_report_id",
// "event_report_id"[,"status","booster"]}]}, {"preset":"keyboard_receiver","pid":N,"serial":S}
// or {"device":{layout fields[,"paired":[...]]}}.
qyx::Result<DeviceSpec> PlugSpecFromJson(const json& obj);
// {"prefix":hex,"action":"reply"|"ffaa"|"silence"|"delay"|"write_error"|"busy","reply":hex,
//  "delay_ms":N,"times":N,"error_text":S,"busy_count":N}
qyx::Result<Rule> RuleFromJson(const json& obj);

json Ok();
json Fail(const std::string& error);

// Blocking line I/O on a stream socket.
class LineChannel {
 public:
  explicit LineChannel(int fd) : fd_(fd) {}
  // False when the peer is gone.
  bool Send(const json& message);
  // False at end of stream or on an error; a line that is not JSON yields a null value.
  bool Receive(json* message);
  int fd() const { return fd_; }
  // Whether bytes of a next line are already read and waiting here.
  bool Buffered() const { return !buffer_.empty(); }

 private:
  int fd_;
  std::string buffer_;
};

// Connects to a unix stream socket; -1 on failure.
int ConnectUnix(const std::string& path);

}  // namespace devsim::protocol
