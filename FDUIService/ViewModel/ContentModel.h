#pragma once
// The main content view's state: which page shows (home, setting, device), which device is
// selected, whether the side bar floats as a drawer, and the address the device web view shows.
// Also serves the gear application's devicepage.open requests (once per request, for both side
// bars).
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "SharedLibrary/Logger/VESKLog.h"
#include "FDUIService/ViewModel/DeviceIdentity.h"
#include "SharedLibrary/Model/Device.h"
#include "platform/notify/notify.h"

namespace fdui {


inline constexpr double kDrawerBelowWidth = 840;

// Whether a window of this width shows the side bar as a drawer (narrower than 840).
bool showsDrawer(double windowWidth);

class ContentModel : public QObject {
  Q_OBJECT

 public:
  enum class Page { Home, Setting, Device };
  Q_ENUM(Page)

  Q_PROPERTY(Page selectedPage READ selectedPage NOTIFY selectedPageChanged)
  Q_PROPERTY(bool showSidebarAsDrawer READ showSidebarAsDrawer NOTIFY showSidebarAsDrawerChanged)
  Q_PROPERTY(bool hasSelectedDevice READ hasSelectedDevice NOTIFY selectedDeviceChanged)
  Q_PROPERTY(QString pageUrl READ pageUrl NOTIFY pageUrlChanged)
  Q_PROPERTY(int deviceCount READ deviceCount NOTIFY devicesChanged)
  Q_PROPERTY(QStringList homeDeviceLines READ homeDeviceLines NOTIFY devicesChanged)
  Q_PROPERTY(QString homeCaptionKey READ homeCaptionKey NOTIFY devicesChanged)
  // Whether this program has the device web view (only builds with the web engine do; the
  // program says so with setWebViewAvailable).
  Q_PROPERTY(bool webViewAvailable READ webViewAvailable CONSTANT)
  // Whether the web view is made: from the first time a device page shows, and for the rest of the
  // process (so the engine starts only when a page is wanted, and a page keeps its state).
  Q_PROPERTY(bool webViewWanted READ webViewWanted NOTIFY webViewWantedChanged)

 public:
  // `center` may be null (no session bus): devicepage.open is then never heard.
  explicit ContentModel(platform::notify::Center* center = nullptr,
                        vesk::shared::VESKLog& log = vesk::shared::VESKLog::shared(), QObject* parent = nullptr);
  ~ContentModel() override;

  Page selectedPage() const { return selectedPage_; }
  bool showSidebarAsDrawer() const { return showSidebarAsDrawer_; }
  const std::optional<vesk::shared::Device>& selectedDevice() const { return selectedDevice_; }
  bool hasSelectedDevice() const { return selectedDevice_.has_value(); }
  QString pageUrl() const { return QString::fromStdString(pageUrl_); }
  const std::vector<vesk::shared::Device>& devices() const { return devices_; }
  int deviceCount() const { return static_cast<int>(devices_.size()); }

  // The home page: "- <name>" per device in list order, and the caption's localisation key.
  QStringList homeDeviceLines() const;
  QString homeCaptionKey() const { return QString::fromLatin1(homeCaptionKeyFor(devices_.size())); }
  static const char* homeCaptionKeyFor(std::size_t count) {
    return count == 1 ? QT_TRID_NOOP("connect_device_singular") : QT_TRID_NOOP("connect_device_plural");
  }
  // The home title: the localised "%@_app_version" text, a space, the application's version.
  Q_INVOKABLE QString homeTitle(const QString& localisedAppVersion) const;

  bool webViewWanted() const { return webViewWanted_; }
  static bool webViewAvailable() { return webViewAvailable_; }
  static void setWebViewAvailable(bool available) { webViewAvailable_ = available; }

  // A new device list from the device manager: kept, then the selection checked against it.
  void setDevices(std::vector<vesk::shared::Device> devices);
  // Clears the selection when no device of the list is the selected one; a kept selection keeps
  // the value of the moment it was made (an old name stays).
  void keepSelection(const std::vector<vesk::shared::Device>& devices);

  // The window's width, or nothing when there is no window (the state then stays).
  void updateDrawerState(std::optional<double> windowWidth);
  Q_INVOKABLE void updateDrawerWidth(double windowWidth) { updateDrawerState(windowWidth); }

  // The side bar's entries. Choosing a device always loads its page, even the one shown, at the
  // framework port config.json names at that moment.
  Q_INVOKABLE void showHome();
  Q_INVOKABLE void showSetting();
  void selectDevice(const vesk::shared::Device& device);
  Q_INVOKABLE void selectDeviceAt(int index);

  // devicepage.open with its user information.
  void openDevicePage(const platform::notify::UserInfo& userInfo);

 signals:
  void selectedPageChanged();
  void showSidebarAsDrawerChanged();
  void selectedDeviceChanged();
  void pageUrlChanged();
  void devicesChanged();
  void webViewWantedChanged();
  // The web view loads `url` now: the address changed or the user picked the device again.
  void pageLoadRequested(const QString& url);

 private:
  void setSelectedDevice(std::optional<vesk::shared::Device> device);
  // Builds the selected device's address from config.json as it is now and asks the view to load
  // it: on every choice of a device, never on a mere refetch of the list.
  void loadSelectedPage();
  void setPage(Page page);

  vesk::shared::VESKLog& log_;
  Page selectedPage_ = Page::Home;
  std::optional<vesk::shared::Device> selectedDevice_;
  bool showSidebarAsDrawer_ = false;
  bool webViewWanted_ = false;
  std::string pageUrl_;
  std::vector<vesk::shared::Device> devices_;
  platform::notify::Observer devicePageObserver_;
  static inline bool webViewAvailable_ = false;
};

using Page = ContentModel::Page;

}  // namespace fdui
