/*
 * Holds which page and device the main view shows and turns list updates, user choices and
 * page-open requests into signals for the views. A change of device goes through
 * setSelectedDevice, which stores it, moves the page and has loadSelectedPage rebuild the address
 * and ask for a load. setPage is the one place that changes the page after construction. The state
 * has no lock, so requests from the notification centre are queued to this object's thread before
 * they touch it.
 */
#include "FDUIService/ViewModel/ContentModel.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "FDUIService/ViewModel/PageURL.h"
#include "SharedLibrary/NotificationNames.h"

namespace fdui {

bool showsDrawer(double windowWidth) { return windowWidth < kDrawerBelowWidth; }

ContentModel::ContentModel(platform::notify::Center* center, vesk::shared::VESKLog& log, QObject* parent)
    : QObject(parent), log_(log), pageUrl_(pageURL(std::nullopt)) {
  if (!center) return;
  // The centre calls back on its bus thread: only hand the user information to the main thread.
  auto observer = center->observe(std::string(vesk::shared::eventDevicePageOpen),
                                  [this](const std::string&, const platform::notify::UserInfo& userInfo) {
                                    // The user information is captured by copy because the call
                                    // runs after this callback has returned. With `this` as
                                    // context, Qt drops the call if the model is destroyed first.
                                    QMetaObject::invokeMethod(
                                        this, [this, userInfo] { openDevicePage(userInfo); }, Qt::QueuedConnection);
                                  });
  if (observer) {
    devicePageObserver_ = std::move(observer.value());
  } else {
    log_.error("Cannot observe " + std::string(vesk::shared::eventDevicePageOpen) + ": " + observer.error());
  }
}

// Removed while the other members still exist, since the callback uses `this`.
ContentModel::~ContentModel() { devicePageObserver_.remove(); }

QStringList ContentModel::homeDeviceLines() const {
  QStringList lines;
  for (const auto& device : devices_) lines << QStringLiteral("- ") + QString::fromStdString(device.name);
  return lines;
}

QString ContentModel::homeTitle(const QString& localisedAppVersion) const {
  return localisedAppVersion + QLatin1Char(' ') + QCoreApplication::applicationVersion();
}

void ContentModel::setDevices(std::vector<vesk::shared::Device> devices) {
  devices_ = std::move(devices);
  emit devicesChanged();
  // Runs after the new list is stored and announced. If the selected device is gone, this also
  // leads to the home page, even from the settings page.
  keepSelection(devices_);
}

void ContentModel::keepSelection(const std::vector<vesk::shared::Device>& devices) {
  if (!selectedDevice_) return;
  for (const auto& device : devices) {
    if (SameDevice(device, *selectedDevice_)) return;
  }
  setSelectedDevice(std::nullopt);
}

void ContentModel::updateDrawerState(std::optional<double> windowWidth) {
  if (!windowWidth) return;
  // The limit itself is not a drawer: 839 gives true, 840 gives false.
  const bool drawer = showsDrawer(*windowWidth);
  if (drawer == showSidebarAsDrawer_) return;
  showSidebarAsDrawer_ = drawer;
  emit showSidebarAsDrawerChanged();
}

void ContentModel::showHome() { setPage(Page::Home); }

void ContentModel::showSetting() { setPage(Page::Setting); }

void ContentModel::selectDevice(const vesk::shared::Device& device) {
  const bool changed = !selectedDevice_ || !SameDevice(*selectedDevice_, device);
  // Needed for the same-device branch, which never reaches setSelectedDevice and would otherwise
  // stay on the settings page.
  setPage(Page::Device);
  if (changed) {
    setSelectedDevice(device);
  } else {
    // The same device picked again (say after the settings page): its page loads again, at the
    // address of now (the framework may have moved to another port since).
    loadSelectedPage();
  }
}

void ContentModel::selectDeviceAt(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= devices_.size()) return;
  selectDevice(devices_[static_cast<std::size_t>(index)]);
}

void ContentModel::openDevicePage(const platform::notify::UserInfo& userInfo) {
  log_.info("Receive OpenDevicePage");
  const auto pid = userInfo.find(std::string(vesk::shared::kOpenDevicePagePid));
  const std::string* text = pid == userInfo.end() ? nullptr : pid->second.asText();
  if (!text) {
    log_.error("OpenDevicePage pid maybe not found");
    return;
  }
  for (const auto& device : devices_) {
    // Compared as decimal text, so "6789" matches product id 6789 but "06789" does not. The first
    // match in list order wins.
    if (std::to_string(device.productID) == *text) {
      selectDevice(device);
      log_.debug("Switch to device " + *text);
      return;
    }
  }
  log_.debug("Deivce " + *text + " not found");
}

void ContentModel::setSelectedDevice(std::optional<vesk::shared::Device> device) {
  selectedDevice_ = std::move(device);
  emit selectedDeviceChanged();
  // The page follows the selection.
  setPage(selectedDevice_ ? Page::Device : Page::Home);
  loadSelectedPage();
}

void ContentModel::loadSelectedPage() {
  const std::string url = pageURL(selectedDevice_);
  // Only a new address is announced as changed, but the load is requested either way, so an
  // unchanged address loads again.
  if (url != pageUrl_) {
    pageUrl_ = url;
    emit pageUrlChanged();
  }
  emit pageLoadRequested(QString::fromStdString(pageUrl_));
}

void ContentModel::setPage(Page page) {
  // Comes before the early return and the page change, so the web view is already wanted when
  // selectedPageChanged fires.
  if (page == Page::Device && !webViewWanted_) {
    webViewWanted_ = true;
    emit webViewWantedChanged();
  }
  if (page == selectedPage_) return;
  selectedPage_ = page;
  emit selectedPageChanged();
}

}  // namespace fdui
