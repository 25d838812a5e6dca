/*
 * Turns a device into its JSON message text and posts named events to the notification centre.
 * Neither function hands an error back: an encoding failure yields an empty text, and a failed
 * post is only logged.
 */
#include "qyx-service/service/notification.h"

#include <cstdio>

#include "qyx/catalogue.h"
#include "qyx/logger.h"
#include "qyx/records.h"
#include "qyx-service/utils/event_center.h"

namespace qyx::service {

std::string DeviceMessage(DeviceInterface& device) {
  qyx::records::NodeFDDevice record;
  char vidpid[16];
  // Both ids are zero-padded, so product id 0x1A ends the text with 001A; eight digits and the
  // terminator fit the 16 bytes.
  std::snprintf(vidpid, sizeof vidpid, "%04X%04X", unsigned{qyx::catalogue::kVendorID},
                unsigned{device.GetProductID()});
  record.Vidpid = vidpid;
  record.DongleSN = device.GetDongleSerialNumber();
  record.DeviceSN = device.GetSerialNumber();
  record.ConnectionType = device.GetConnectionType();
  try {
    return record.ToJson();
  } catch (const std::exception& e) {  // text that is not UTF-8 cannot be written as JSON
    QLOG_ERROR("Failed to encode device %s: %s", vidpid, e.what());
    return "";
  }
}

}  // namespace qyx::service

extern "C" void PostNotification(const char* name, const char* message) {
  const std::string n = name ? name : "";
  const std::string m = message ? message : "";
  QLOG_INFO("Post notification %s", n.c_str());
  auto center = qyx::utils::EventCenter();
  if (!center) return;
  if (auto status = center->post(n, {{"message", m}}); !status.ok()) {
    QLOG_ERROR("Failed to post notification %s: %s", n.c_str(), status.error().c_str());
  }
}
