/*
 * Sends an event to the framework's /alert path as "msg", in one attempt bounded by kAlertTimeout.
 * The configuration is read again on each call, so a changed port applies from the next alert.
 * Callers learn nothing of a failure; it is only logged.
 */
#include "qyx/alert.h"

#include <nlohmann/json.hpp>

#include "qyx/config.h"
#include "qyx/logger.h"
#include "qyx/net.h"

namespace qyx::vesk {

void Alert(const std::string& event) {
  (void)qyx::config::ReRead();  // a failed read keeps the values already held
  std::string port = qyx::config::GetString(qyx::config::kFrameworkPortKey);
  if (port.empty()) port = qyx::config::kDefaultFrameworkPort;
  auto base = qyx::net::LoopbackBaseUrl(nlohmann::json(port));  // config::ParsePort's rule
  if (!base.ok()) {
    QLOG_ERROR("Alert dropped, framework port %s: %s", port.c_str(), base.error().c_str());
    return;
  }
  QLOG_DEBUG("Send Alert to Framework, body:\n%s", event.c_str());
  auto reply = qyx::net::DoGet(*base, "/alert", {}, {{"msg", event}}, kAlertTimeout);
  if (!reply.ok()) QLOG_DEBUG("Alert not delivered: %s", reply.error().c_str());
}

}  // namespace qyx::vesk
