#include "qyx-service/service/notification.h"

#include <cstdio>
#include <mutex>

#include "qyx/catalogue.h"
#include "qyx/logger.h"
#include "qyx/records.h"

namespace qyx::service {
namespace {

std::mutex g_center_mutex;  // guards g_center
std::shared_ptr<platform::notify::Center> g_center;

std::shared_ptr<platform::notify::Center> CurrentCenter() {
  std::lock_guard lock(g_center_mutex);
  if (!g_center) {
    auto created = platform::notify::DistributedCenter::Create();
    if (!created.ok()) {
      QLOG_ERROR("Failed to connect to the session bus: %s", created.error().c_str());
      return nullptr;
    }
    g_center = std::move(created.value());
  }
  return g_center;
}

}  // namespace

std::string DeviceMessage(DeviceInterface& device) {
  qyx::records::NodeFDDevice record;
  char vidpid[16];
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

void SetNotificationCenter(std::shared_ptr<platform::notify::Center> center) {
  std::lock_guard lock(g_center_mutex);
  g_center = std::move(center);
}

}  // namespace qyx::service

extern "C" void PostNotification(const char* name, const char* message) {
  const std::string n = name ? name : "";
  const std::string m = message ? message : "";
  QLOG_INFO("Post notification %s", n.c_str());
  auto center = qyx::service::CurrentCenter();
  if (!center) return;
  if (auto status = center->post(n, {{"message", m}}); !status.ok()) {
    QLOG_ERROR("Failed to post notification %s: %s", n.c_str(), status.error().c_str());
  }
}
