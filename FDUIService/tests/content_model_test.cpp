/*
 * Drives ContentModel through its public calls and checks the selected device, the page shown, the
 * address asked for and the log lines; SideBarModel is tested as a view on top of it. Device lists
 * are handed over with setDevices, and a selection is then made by object, by index or by a
 * request carrying a product id. The port in the page address comes from a config file in a
 * temporary home, so a test can change it between two calls. A fake notification centre delivers
 * requests without a bus. The last test covers the free functions that place the side bar's name
 * bubble.
 */
#include "FDUIService/ViewModel/ContentModel.h"
#include "FDUIService/ViewModel/SideBarModel.h"

#include <functional>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "SharedLibrary/tests/recording_log.h"
#include "tests/support/temp_home.h"

namespace fdui {
namespace {

using vesk::shared::ConnectionType;
using vesk::shared::Device;
using vesk::shared::DeviceType;
using vesk::shared::test::RecordingLogger;
using vesk::shared::test::RecordingWriter;

// Serial number and connection have no defaults because the model tells devices apart by that
// pair; name and type matter only to the tests that pass them.
Device MakeDevice(std::int64_t pid, std::string sn, ConnectionType connection, std::string name = "K",
                  DeviceType type = DeviceType::keyboard) {
  Device d;
  d.type = type;
  d.name = std::move(name);
  d.productID = pid;
  d.serialNumber = std::move(sn);
  d.connectionType = connection;
  return d;
}

class ContentModelTest : public ::testing::Test {
 protected:
  // Flushes first, so that lines logged before the call have reached the recorder. The cutting
  // relies on a time without spaces and a tag of three letters.
  std::vector<std::string> Lines() {
    vesk::shared::VESKLog::flush();
    std::vector<std::string> messages;
    for (const auto& line : lines_->lines()) {
      // "<time> TAG file:line message\n": keep the tag and the message.
      const auto tag = line.find(' ');
      const auto location = line.find(' ', tag + 1);
      const auto message = line.find(' ', location + 1);
      // For "12:00 INF a.cpp:3 Hello\n" the spaces are found at 5, 9 and 17. The four characters
      // from 6 give "INF ", and 24 - 17 - 2 = 5 characters from 18 give "Hello", which leaves out
      // the line end.
      messages.push_back(line.substr(tag + 1, 4) + line.substr(message + 1, line.size() - message - 2));
    }
    return messages;
  }

  qyx::testing::TempHome home_;
  std::shared_ptr<RecordingWriter> lines_ = std::make_shared<RecordingWriter>();
  // Members are built in the order declared and destroyed in reverse: the recorder must exist
  // before the logger, and the centre and the logger before model_, which is given both.
  std::unique_ptr<vesk::shared::VESKLog> log_ = RecordingLogger(lines_, log_);
  platform::notify::FakeCenter center_;
  ContentModel model_{&center_, *log_};
};

TEST_F(ContentModelTest, DrawerBelow840) {
  const struct {
    std::optional<double> width;
    // One model runs through all the steps, so their order matters: no width keeps the state of
    // the step before, true after 639 and false after 1280. 840 itself is already wide enough for
    // the fixed side bar.
    bool drawer;
  } steps[] = {{839, true}, {840, false}, {639, true}, {std::nullopt, true}, {1280, false}, {std::nullopt, false}};
  for (const auto& step : steps) {
    model_.updateDrawerState(step.width);
    EXPECT_EQ(model_.showSidebarAsDrawer(), step.drawer) << (step.width ? *step.width : -1);
  }
}

// A selection survives a new list when an entry has the same serial number and connection. In the
// first case S1 over USB is kept although its product id is now 9 and its name "New"; the same S1
// over bluetooth is dropped.
TEST_F(ContentModelTest, SelectionFollowsTheDeviceList) {
  const Device keyboard = MakeDevice(6787, "S1", ConnectionType::usb, "Old name");
  const struct {
    const char* what;
    std::vector<Device> list;
    bool kept;
  } cases[] = {
      {"renamed: kept", {MakeDevice(6802, "M1", ConnectionType::usb), MakeDevice(9, "S1", ConnectionType::usb, "New")}, true},
      {"back over bluetooth: gone", {MakeDevice(6787, "S1", ConnectionType::bluetooth)}, false},
      {"unplugged: gone", {MakeDevice(6802, "M1", ConnectionType::usb)}, false},
      {"empty list: gone", {}, false},
  };
  for (const auto& c : cases) {
    // Selects afresh for each case, since a case may have cleared the selection.
    model_.setDevices({keyboard});
    model_.selectDevice(keyboard);
    ASSERT_EQ(model_.selectedPage(), Page::Device);
    // This test writes no port to the config, so the address has the port used without one,
    // followed by the product id and the serial number.
    ASSERT_EQ(model_.pageUrl(), "http://127.0.0.1:1042/6787?isMAC=14&deviceSN=S1");
    model_.setDevices(c.list);
    EXPECT_EQ(model_.hasSelectedDevice(), c.kept) << c.what;
    EXPECT_EQ(model_.selectedPage(), c.kept ? Page::Device : Page::Home) << c.what;
    if (c.kept) {
      // The selection stays the device as it was when chosen; the new list's name and product id
      // are not copied into it.
      EXPECT_EQ(model_.selectedDevice()->name, "Old name") << c.what;
      EXPECT_EQ(model_.selectedDevice()->productID, 6787) << c.what;
    } else {
      EXPECT_EQ(model_.pageUrl(), "about:blank") << c.what;
    }
  }
}

TEST_F(ContentModelTest, PageLoadsOnlyWhenChosenOrChangedAtThePortOfNow) {
  const Device keyboard = MakeDevice(6787, "S1", ConnectionType::usb);
  const Device mouse = MakeDevice(6802, "M1", ConnectionType::usb);
  // The doubled backslashes in the raw string are JSON escapes, so the key itself has single ones.
  // The port is written as a string, and each call replaces the whole file.
  const auto setPort = [this](const char* port) {
    qyx::testing::WriteFile(home_.ConfigPath(), std::string(R"({"hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport":")") +
                                                    port + "\"}");
  };
  model_.setDevices({keyboard, mouse});
  std::vector<QString> loads;
  QObject::connect(&model_, &ContentModel::pageLoadRequested, [&loads](const QString& url) { loads.push_back(url); });
  setPort("3001");
  model_.selectDeviceAt(0);
  setPort("3002");  // the framework restarted on another port
  model_.updateDrawerState(700);
  model_.setDevices({keyboard, mouse});  // a refetch with nothing new: no load
  // Leaves the device page but not the device, so choosing it again below counts as a new opening
  // and loads.
  model_.showSetting();
  EXPECT_EQ(model_.selectedPage(), Page::Setting);
  EXPECT_TRUE(model_.hasSelectedDevice());
  model_.selectDeviceAt(0);  // the same device again after the settings page: at the new port
  EXPECT_EQ(model_.selectedPage(), Page::Device);
  EXPECT_EQ(model_.pageUrl(), "http://127.0.0.1:3002/6787?isMAC=14&deviceSN=S1");
  setPort("3003");
  // The device is already selected and its page shown, yet an explicit request loads it again, now
  // at 3003.
  model_.openDevicePage({{"kOpenDevicePagePid", "6787"}});  // the gear application asks for it
  model_.selectDeviceAt(1);
  model_.selectDeviceAt(7);  // no such entry
  // Four loads for four openings: index 0 at 3001, index 0 again at 3002, the request at 3003 and
  // index 1 at 3003. The drawer change, the unchanged list and index 7 add none.
  EXPECT_EQ(loads, (std::vector<QString>{
                       "http://127.0.0.1:3001/6787?isMAC=14&deviceSN=S1",
                       "http://127.0.0.1:3002/6787?isMAC=14&deviceSN=S1",
                       "http://127.0.0.1:3003/6787?isMAC=14&deviceSN=S1",
                       "http://127.0.0.1:3003/6802?isMAC=14&deviceSN=M1",
                   }));
  EXPECT_EQ(model_.pageUrl(), "http://127.0.0.1:3003/6802?isMAC=14&deviceSN=M1");
}

// The web view (and the web engine behind it) is wanted from the first device page on, whichever
// way it opens, and stays wanted on the other pages and after the device goes.
TEST_F(ContentModelTest, TheWebViewIsWantedFromTheFirstDevicePageOn) {
  const Device keyboard = MakeDevice(6787, "S1", ConnectionType::usb);
  const struct {
    const char* what;
    std::function<void(ContentModel&)> act;
  } openings[] = {
      {"side bar", [](ContentModel& model) { model.selectDeviceAt(0); }},
      {"devicepage.open", [](ContentModel& model) { model.openDevicePage({{"kOpenDevicePagePid", "6787"}}); }},
  };
  for (const auto& opening : openings) {
    // A new model for each way of opening, because the flag stays set once a page has opened and
    // would hide a second way that fails to set it.
    ContentModel model(&center_, *log_);
    int changes = 0;
    QObject::connect(&model, &ContentModel::webViewWantedChanged, [&changes] { ++changes; });
    model.setDevices({keyboard});
    model.showSetting();
    model.showHome();
    // A request for a device that is not in the list opens no page, so it must not set the flag
    // either.
    model.openDevicePage({{"kOpenDevicePagePid", "1"}});  // not connected
    EXPECT_FALSE(model.webViewWanted()) << opening.what;
    opening.act(model);
    EXPECT_TRUE(model.webViewWanted()) << opening.what;
    model.showHome();
    model.setDevices({});
    model.selectDeviceAt(0);
    EXPECT_TRUE(model.webViewWanted()) << opening.what;
    // Setting the flag signals once; the calls after it, one of them an index into an empty list,
    // signal nothing more.
    EXPECT_EQ(changes, 1) << opening.what;
  }
}

// The product id must arrive as a string: the number 6802 is refused although such a device is
// connected. When two devices share the id, the first in the list wins. The expected log texts are
// compared letter for letter, spelling included.
TEST_F(ContentModelTest, OpenDevicePageRequests) {
  const Device first = MakeDevice(6802, "M1", ConnectionType::usb);
  const Device second = MakeDevice(6802, "M2", ConnectionType::usb);
  const struct {
    const char* what;
    platform::notify::UserInfo info;
    std::optional<std::string> selectedSerial;
    std::vector<std::string> lines;
  } cases[] = {
      {"first of two with the pid", {{"kOpenDevicePagePid", "6802"}}, "M1",
       {"INF Receive OpenDevicePage", "DBG Switch to device 6802"}},
      {"not connected", {{"kOpenDevicePagePid", "6787"}}, std::nullopt,
       {"INF Receive OpenDevicePage", "DBG Deivce 6787 not found"}},
      {"pid as a number", {{"kOpenDevicePagePid", 6802}}, std::nullopt,
       {"INF Receive OpenDevicePage", "ERR OpenDevicePage pid maybe not found"}},
      {"no user information", {}, std::nullopt,
       {"INF Receive OpenDevicePage", "ERR OpenDevicePage pid maybe not found"}},
  };
  for (const auto& c : cases) {
    // Without a centre the model receives no notifications, so the only request is the direct call
    // below.
    ContentModel model(nullptr, *log_);
    model.setDevices({first, second});
    // The recorder is shared by all the cases and setDevices may log too; only lines after this
    // count belong to the request.
    const auto before = Lines().size();
    model.openDevicePage(c.info);
    EXPECT_EQ(model.hasSelectedDevice(), c.selectedSerial.has_value()) << c.what;
    if (c.selectedSerial) {
      EXPECT_EQ(model.selectedDevice()->serialNumber, *c.selectedSerial) << c.what;
    }
    EXPECT_EQ(model.selectedPage(), c.selectedSerial ? Page::Device : Page::Home) << c.what;
    const auto all = Lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.lines) << c.what;
  }
}

TEST_F(ContentModelTest, OpenDevicePageArrivesFromTheCentreOnTheMainThread) {
  model_.setDevices({MakeDevice(6802, "M1", ConnectionType::usb)});
  center_.deliver("com.vesk.qyx.event.devicepage.open", {{"kOpenDevicePagePid", "6802"}});
  EXPECT_FALSE(model_.hasSelectedDevice()) << "handled on the centre's thread, not queued";
  // Runs the call that the delivery queued for this thread; until then the selection must not have
  // changed.
  QCoreApplication::processEvents();
  EXPECT_TRUE(model_.hasSelectedDevice());
}

TEST_F(ContentModelTest, SideBarEntries) {
  ContentModel model(nullptr, *log_);
  SideBarModel bar;
  bar.setContent(&model);
  const Device usbKeyboard = MakeDevice(6787, "S1", ConnectionType::usb, "Keyboard");
  // Same product id and serial number as the USB keyboard, so only the connection can tell the two
  // rows apart.
  const Device btKeyboard = MakeDevice(6787, "S1", ConnectionType::bluetooth, "Keyboard BT");
  const Device vornKeyboard = MakeDevice(6862, "S3", ConnectionType::vorn, "Receiver keyboard");
  const Device mouse = MakeDevice(6802, "M1", ConnectionType::wireless, "Mouse", DeviceType::mouse);
  model.setDevices({usbKeyboard, btKeyboard, vornKeyboard, mouse});
  ASSERT_EQ(bar.rowCount(), 4);
  const auto role = [&bar](int row, int r) { return bar.data(bar.index(row), r); };
  EXPECT_EQ(role(0, SideBarModel::IconRole).toString(), "keyboard_usb");
  EXPECT_EQ(role(1, SideBarModel::IconRole).toString(), "keyboard_bluetooth");
  // A vorn connection shares the "wireless" icon; the other rows take the device's kind and the
  // connection's own name.
  EXPECT_EQ(role(2, SideBarModel::IconRole).toString(), "keyboard_wireless");
  EXPECT_EQ(role(3, SideBarModel::IconRole).toString(), "mouse_wireless");
  EXPECT_EQ(role(1, SideBarModel::TitleRole).toString(), "Keyboard BT");

  // Widened first, so that the narrowing done by choosing an entry can be seen.
  bar.setExpanded(true);
  bar.chooseDevice(1);
  EXPECT_FALSE(bar.expanded()) << "choosing an entry narrows the bar";
  EXPECT_EQ(bar.barWidth(), kSideBarNarrowWidth);
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(role(row, SideBarModel::SelectedRole).toBool(), row == 1) << "by serial and connection: " << row;
  }
  // The device stays selected on the settings page, so the highlight must depend on the page as
  // well as on the device.
  bar.chooseSetting();
  EXPECT_FALSE(role(1, SideBarModel::SelectedRole).toBool()) << "highlighted off the device page";
  // Choosing the settings left the bar narrow, so the toggle widens it; choosing home then narrows
  // it again.
  bar.toggleMenu();
  EXPECT_EQ(bar.barWidth(), kSideBarWideWidth);
  bar.chooseHome();
  EXPECT_EQ(model.selectedPage(), Page::Home);
  EXPECT_FALSE(bar.expanded());
}

TEST_F(ContentModelTest, HomePageText) {
  // The singular caption is for exactly one device; none and two both take the plural.
  EXPECT_EQ(model_.homeCaptionKey(), "connect_device_plural");
  model_.setDevices({MakeDevice(6787, "S1", ConnectionType::usb, "K1")});
  EXPECT_EQ(model_.homeCaptionKey(), "connect_device_singular");
  EXPECT_EQ(model_.homeDeviceLines(), QStringList{"- K1"});
  model_.setDevices({MakeDevice(6787, "S1", ConnectionType::usb, "K1"), MakeDevice(6802, "M1", ConnectionType::usb, "M 2")});
  EXPECT_EQ(model_.homeCaptionKey(), "connect_device_plural");
  EXPECT_EQ(model_.homeDeviceLines(), (QStringList{"- K1", "- M 2"}));
  // The version belongs to the whole process, not to the model, so it is set here and emptied
  // again below.
  QCoreApplication::setApplicationVersion("1.2.3");
  EXPECT_EQ(model_.homeTitle("Ferrodock Zidi Version"), "Ferrodock Zidi Version 1.2.3");
  QCoreApplication::setApplicationVersion("");
  EXPECT_EQ(model_.homeTitle("X"), "X ") << "ends in the space without a version";
}

// The bubble needs all four conditions: popovers allowed, the entry hovered, the bar narrow and
// the window active. The first row meets them all, and each later row breaks just one.
TEST(SideBarRulesTest, NameBubble) {
  const struct {
    bool allowPopover, hovered, expanded, active, shown;
  } cases[] = {
      {true, true, false, true, true},   {false, true, false, true, false}, {true, false, false, true, false},
      {true, true, true, true, false},   {true, true, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(showsNameBubble(c.allowPopover, c.hovered, c.expanded, c.active), c.shown);
  }
  // The bubble starts two above the given position, so 60 gives 58. It is then held within the
  // window: 0 gives 0 rather than -2, and 660 gives 632 rather than 658, which leaves 48 below it
  // in a height of 680.
  EXPECT_EQ(nameBubbleY(60, 680), 58);
  EXPECT_EQ(nameBubbleY(0, 680), 0);
  EXPECT_EQ(nameBubbleY(660, 680), 632) << "kept inside the window";
}

}  // namespace
}  // namespace fdui
