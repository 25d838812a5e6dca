#pragma once
// The command pipeline both SDK libraries share: read the XML command, find the handler of its
// function key, run it with the device's product id and serial number, log the outcome. Each
// library fills one CommandBinding with its reader, its function table and its log texts.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qyx/logger.h"
#include "qyx/result.h"

namespace vesk::utils {

// A function-table handler: (product id text, serial number, function element) -> reply or
// nothing.
template <typename Function>
using CommandHandler = std::optional<std::string> (*)(const std::string& product_id,
                                                      const std::string& serial_number,
                                                      const Function& function);

template <typename Function>
using FunctionTable = std::map<std::string, CommandHandler<Function>, std::less<>>;

template <typename Request, typename Function>
struct CommandBinding {
  // Printed before the request text in the debug line that opens every command.
  const char* received_prefix;
  // The level of the "Unmarshal Error" line when the command cannot be read.
  qyx::log::Level unmarshal_level;
  qyx::Result<Request> (*parse)(std::string_view text);
  const FunctionTable<Function>& (*functions)();
  // Checked before the handler runs; false refuses the command (the check logs why). Optional.
  bool (*fits)(std::string_view key, const Function& function) = nullptr;
};

template <typename Request, typename Function>
std::optional<std::string> ProcessCommand(const std::string& request,
                                          const CommandBinding<Request, Function>& binding) {
  QLOG_DEBUG("%s%s", binding.received_prefix, request.c_str());
  auto req = binding.parse(request);
  if (!req.ok()) {
    qyx::log::Logf(binding.unmarshal_level, __FILE__, __LINE__, "Unmarshal Error: %s",
                   req.error().c_str());
    return std::nullopt;
  }
  const auto& device = req->device_type.device;
  const std::string& key = device.function.key;
  const auto& table = binding.functions();
  auto it = table.find(key);
  if (it == table.end()) {
    QLOG_ERROR("Function not found: %s", key.c_str());
    return std::nullopt;
  }
  std::optional<std::string> reply;
  if (!binding.fits || binding.fits(key, device.function)) {
    reply = it->second(device.key, device.sn, device.function);
  }
  if (reply) {
    QLOG_DEBUG("Function ok: %s", key.c_str());
    QLOG_DEBUG("Response: %s", reply->c_str());
  } else {
    QLOG_ERROR("Function failed: %s", key.c_str());
  }
  return reply;
}

}  // namespace vesk::utils
