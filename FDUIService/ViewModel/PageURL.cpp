#include "FDUIService/ViewModel/PageURL.h"

#include "qyx/config.h"

namespace fdui {

std::string frameworkPort(const vesk::shared::ConfigValue& value) {
  const auto text = value.ok() ? value.asText() : std::nullopt;
  if (!text) return kDefaultFrameworkPort;
  const auto port = qyx::config::ParsePort(std::string_view(*text));
  return port ? std::to_string(*port) : kDefaultFrameworkPort;
}

std::string frameworkPort() {
  return frameworkPort(vesk::shared::VESKConfig::readConfigValue(qyx::config::kFrameworkPortKey));
}

std::string frameworkOrigin(std::string_view port) {
  return "http://127.0.0.1:" + std::string(port);
}

std::string percentEncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string pageURL(const vesk::shared::Device& device, std::string_view port, int osMajor) {
  std::string url = frameworkOrigin(port) + "/" + std::to_string(device.productID);
  url += "?isMAC=" + std::to_string(osMajor);
  url += "&deviceSN=" + percentEncodeQueryValue(device.serialNumber);
  if (device.connectionType == vesk::shared::ConnectionType::vorn) {
    url += "&dongleSN=" + percentEncodeQueryValue(device.dongleSerialNumber);
  }
  return url;
}

std::string pageURL(const std::optional<vesk::shared::Device>& device) {
  if (!device) return kBlankPage;
  return pageURL(*device, frameworkPort());
}

}  // namespace fdui
