/*
 * Looks up the framework's port and sends it the event as a query parameter, ignoring the outcome.
 */
#include "qyx-service/utils/framework_alert.h"

#include "qyx/config.h"
#include "qyx/logger.h"
#include "qyx/net.h"

namespace qyx::utils {

void FrameworkAlert(const std::string& event) {
  (void)qyx::config::ReRead();
  // Looked up for each event, so a changed port is used without a restart.
  std::string port = qyx::config::GetString(qyx::config::kFrameworkPortKey);
  if (port.empty()) port = "1042";
  QLOG_DEBUG("Send Alert to Framework, body:\n%s", event.c_str());
  if (!qyx::config::ParsePort(std::string_view(port)).ok()) return;  // only a real port reaches the URL
  (void)qyx::net::DoGet("http://localhost:" + port, "/alert", {}, {{"msg", event}});
}

}  // namespace qyx::utils
