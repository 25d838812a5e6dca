#pragma once
// The address of a device's web page, served by the web framework on the loopback address:
//   http://127.0.0.1:<port>/<pid>?isMAC=<v>&deviceSN=<sn>[&dongleSN=<receiver sn>]
// dongleSN only for devices linked through the maker's receiver (vorn).
#include <optional>
#include <string>
#include <string_view>

#include "SharedLibrary/Model/Device.h"
#include "SharedLibrary/VESKConfig.h"

#ifndef QYX_PAGE_OS_MAJOR
#define QYX_PAGE_OS_MAJOR 14
#endif

namespace fdui {

// The pages pick their bridge by this number; it is a build constant, not the running system's.
inline constexpr int kPageOsMajor = QYX_PAGE_OS_MAJOR;
// What the web view shows with no device selected (a bare loopback address would be port 80,
// anyone's server).
inline constexpr const char* kBlankPage = "about:blank";

// The framework port from a config.json lookup (qyx::config::kFrameworkPortKey) as
// vesk::shared::FrameworkPort reads it, written back in decimal ("01042" gives "1042"); when that
// names none, qyx::config::kDefaultFrameworkPort ("1042").
std::string frameworkPort(const vesk::shared::ConfigValue& value);
// The same, read from config.json afresh.
std::string frameworkPort();

// "http://127.0.0.1:<port>", the only origin allowed to reach the page bridge.
std::string frameworkOrigin(std::string_view port);

std::string pageURL(const vesk::shared::Device& device, std::string_view port,
                    int osMajor = kPageOsMajor);
// With the port read from config.json; without a device, the blank page.
std::string pageURL(const std::optional<vesk::shared::Device>& device);

}  // namespace fdui
