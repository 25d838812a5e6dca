/*
 * Builds the address a device's page is loaded from in three steps, port, origin, then path and
 * query, with overloads that fill in the configured port and turn a missing device into the blank
 * page.
 */
#include "FDUIService/ViewModel/PageURL.h"

#include "qyx/config.h"
#include "qyx/percent_encoding.h"

namespace fdui {

std::string frameworkPort(const vesk::shared::ConfigValue& value) {
  const auto port = vesk::shared::FrameworkPort(value);
  return port ? std::to_string(*port) : qyx::config::kDefaultFrameworkPort;
}

std::string frameworkPort() {
  return frameworkPort(vesk::shared::VESKConfig::readConfigValue(qyx::config::kFrameworkPortKey));
}

std::string frameworkOrigin(std::string_view port) {
  return "http://127.0.0.1:" + std::string(port);
}

std::string pageURL(const vesk::shared::Device& device, std::string_view port, int osMajor) {
  std::string url = frameworkOrigin(port) + "/" + std::to_string(device.productID);
  url += "?isMAC=" + std::to_string(osMajor);
  // Encoded because a serial number holding "&" or "#" would otherwise end the value early; "A&1"
  // goes out as "A%261".
  url += "&deviceSN=" + qyx::PercentEncode(device.serialNumber);
  if (device.connectionType == vesk::shared::ConnectionType::vorn) {
    url += "&dongleSN=" + qyx::PercentEncode(device.dongleSerialNumber);
  }
  return url;
}

std::string pageURL(const std::optional<vesk::shared::Device>& device) {
  if (!device) return kBlankPage;
  return pageURL(*device, frameworkPort());
}

}  // namespace fdui
