#include "mouse/mouse.h"

#include "qyx/catalogue.h"
#include "qyx/logger.h"

namespace vesk::mouse {

const std::map<std::string, CommandFunction, std::less<>>& functionMap() {
  // The mouse handlers join this table with their own module; until then every key is unknown.
  static const std::map<std::string, CommandFunction, std::less<>> table{};
  return table;
}

void BuildTables() {
  qyx::catalogue::DeviceKindList();
  qyx::catalogue::DeviceConnectionTypeByStrPid();
  functionMap();
}

std::optional<std::string> ProcessCommand(const std::string& request) {
  QLOG_DEBUG("Request: %s", request.c_str());
  auto req = ParseCommandRequest(request);
  if (!req.ok()) {
    QLOG_ERROR("Unmarshal Error: %s", req.error().c_str());
    return std::nullopt;
  }
  const Device& device = req->device_type.device;
  const std::string& key = device.function.key;
  auto it = functionMap().find(key);
  if (it == functionMap().end()) {
    QLOG_ERROR("Function not found: %s", key.c_str());
    return std::nullopt;
  }
  auto reply = it->second(device.key, device.sn, device.function);
  if (reply) {
    QLOG_DEBUG("Function ok: %s", key.c_str());
    QLOG_DEBUG("Response: %s", reply->c_str());
  } else {
    QLOG_ERROR("Function failed: %s", key.c_str());
  }
  return reply;
}

}  // namespace vesk::mouse
