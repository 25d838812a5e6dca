#include "qyx-service/mouse/keyevent.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "qyx-service/internal/pkg/keyevent/assignment.h"
#include "qyx-service/internal/pkg/keyevent/key_tables.h"
#include "qyx-service/internal/pkg/keyevent/keyevent.h"
#include "qyx-service/mouse/exchange.h"
#include "qyx/config.h"
#include "qyx/logger.h"

namespace qyx::mouse {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGearDesktopEntry = "applications/com.vesk.fdgearmac.desktop";
constexpr const char* kGearExecutable = "ferrodock-zidi";
constexpr const char* kDefaultDataDirs = "/usr/local/share:/usr/share";

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string GearApplicationPath() {
  if (auto own = qyx::config::GetApplicationSupportPath(kGearDesktopEntry); own.ok() && IsFile(*own)) return *own;
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs != nullptr && *dirs != '\0' ? dirs : kDefaultDataDirs;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // relative entries are ignored
    const fs::path entry = (fs::path(dir) / kGearDesktopEntry).lexically_normal();
    if (IsFile(entry)) return entry.string();
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.is_absolute()) return (self.parent_path() / kGearExecutable).string();
  return std::string("/usr/bin/") + kGearExecutable;
}

void HandleKeyEvent(const std::string& product_id, const std::string& serial_number,
                    const std::vector<qyx::records::KeyEventButton>& buttons) {
  auto& store = keyevent::Store();
  for (const auto& button : buttons) {
    const uint16_t source = keyevent::KeyId(button.SourceKey);
    store.RemoveKeyEventBinding(serial_number, source);
    const std::string gear = button.ButtonFunction == 11 ? GearApplicationPath() : std::string();
    auto plan = keyevent::PlanMouseButton(button, gear);
    if (plan.bind) store.HandleMouseKeyEventBinding(serial_number, source, store.MakeAction(std::move(*plan.bind)));
    if (!plan.target) continue;
    const auto report = keyevent::MouseAssignmentReport(source, *plan.target);
    if (!sendCommandWithBlockLock(product_id, serial_number, report)) {
      QLOG_ERROR("SendCommand failed: %s, on source key: %d, target key: %d", keyevent::ReportText(report).c_str(),
                 keyevent::mouseDeviceKeyCodes.Get(source).value_or(keyevent::unknownKeyCode), *plan.target);
    }
  }
}

}  // namespace qyx::mouse
