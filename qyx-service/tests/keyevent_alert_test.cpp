// The service's handler end to end in-process: a report in, the device event out as GET /alert
// on the framework port read from config.json, profile files in the maker folder.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "keyevent_fakes.h"
#include "qyx-service/api/profile_requests.h"
#include "qyx-service/internal/pkg/keyevent/keyevent.h"
#include "qyx/alert.h"
#include "qyx/config.h"
#include "tests/support/framework_stand_in.h"

namespace qyx::keyevent {
namespace {

using qyx::testing::FrameworkStandIn;

// Points HOME and XDG_DATA_HOME into a temporary folder, so config.json and the profile files land
// in its data/VESK. A test calls UsePort before it sends alerts or loads profiles.
class KeyEventServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument, 1, overwrites a value already in the environment; with 0 an inherited
    // HOME would stay in force.
    setenv("HOME", folder_.vesk().c_str(), 1);
    setenv("XDG_DATA_HOME", (folder_.vesk() + "/data").c_str(), 1);
  }
  void UsePort(const std::string& port) {
    std::filesystem::create_directories(folder_.vesk() + "/data/VESK");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before InitConfig reads it. The four backslashes in the source become two in the
    // file, which JSON reads as one.
    std::ofstream(folder_.vesk() + "/data/VESK/config.json")
        << "{\"" << "hkey_local_machine\\\\software\\\\vesk\\\\ferrodockdevice\\\\httpport" << "\": \"" << port
        << "\"}";
    ASSERT_TRUE(qyx::config::InitConfig().ok());
  }
  static records::KeyEventData Report(std::string sn, std::vector<uint8_t> data) {
    records::KeyEventData d;
    d.ProductID = 6787;
    d.SerialNumber = std::move(sn);
    d.Data = std::move(data);
    return d;
  }
  testsupport::TempFolder folder_;
};

TEST_F(KeyEventServiceTest, ReportBecomesAnAlertOnTheFrameworkPort) {
  FrameworkStandIn framework;
  UsePort(std::to_string(framework.port()));
  HandleKeyboardKeyEvent(Report("SN1", {0x70, 0x00, 0x00, 0x04}));
  // The serial holds "<" and "&" to prove that it is escaped: it must arrive as A&lt;B&amp;, or
  // the XML would break.
  HandleKeyboardKeyEvent(Report("A<B&", {0x93, 0x00, 0x00, 0x01}));
  EXPECT_EQ(framework.alerts(),
            (std::vector<std::string>{
                "<root><device_type key=\"2\"><device key=\"6787\"><sn>SN1</sn><cmd>1</cmd><col>20</col><row>2</row>"
                "<state>1</state></device></device_type></root>",
                "<root><device_type key=\"2\"><device key=\"6787\"><sn>A&lt;B&amp;</sn><cmd>103</cmd>"
                "<amoled_index>1</amoled_index></device></device_type></root>"}));
}

TEST_F(KeyEventServiceTest, PortThatIsNotAWholeNumberInRangeSendsNothing) {
  FrameworkStandIn framework;
  // 0 and 70000 lie outside 1 to 65535. "12ab" starts with a number, so the whole text has to be
  // checked, not just its leading digits.
  for (const std::string port : {"0", "70000", "12ab", "-1", "localhost:1"}) {
    UsePort(port);
    vesk::Alert("<root/>");
  }
  EXPECT_TRUE(framework.alerts().empty());
}

TEST_F(KeyEventServiceTest, HungFrameworkCostsTheReaderAboutTwoSeconds) {
  FrameworkStandIn framework(std::chrono::seconds(30));
  UsePort(std::to_string(framework.port()));
  const auto start = std::chrono::steady_clock::now();
  vesk::Alert("<root/>");
  const auto spent = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call waited for the framework instead of failing at once; the
  // upper one leaves room for a slow machine yet stays far below the 30-second hang.
  EXPECT_GE(spent, std::chrono::milliseconds(1900));
  EXPECT_LT(spent, std::chrono::seconds(10));
}

TEST_F(KeyEventServiceTest, ProfileRequestsReachTheProcessStore) {
  UsePort("1042");
  api::Handlers handlers = api::WithProfileRequests({});
  LoadProfileData("SN9");
  const std::string file = folder_.vesk() + "/data/VESK/SN9.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  handlers.SetGamingMode("SN9", 1, 0);
  EXPECT_EQ(ProcessCommandFlags().commandQDisabled.load(), 1);
  handlers.SetCurrentLever("SN9", 7);
  EXPECT_EQ(Store().getCurrentLever("SN9"), 7);
  handlers.SetCurrentProfile("SN9", 2);
  // Gaming mode belongs to a profile: moving to profile 2, where it was not set, clears the flag.
  EXPECT_EQ(ProcessCommandFlags().commandQDisabled.load(), 0);
  handlers.SetCurrentProfile("SN9", 6);
  handlers.SaveProfileData("SN9");
  EXPECT_NE(std::ifstream(file).peek(), EOF);
  handlers.ResetCurrentProfile("SN9");
  EXPECT_EQ(ProcessCommandFlags().commandQDisabled.load(), 0);
  // Both resets come after the save. The flag expected after the reload needs the file to keep the
  // saved gaming mode, so neither they nor the unload may write the cleared state over it.
  handlers.ResetAllProfiles("SN9");
  EXPECT_EQ(Store().Snapshot("SN9")->CurrentLever, 0);
  UnLoadProfileData("SN9");
  EXPECT_FALSE(Store().Snapshot("SN9"));
  // The saved gaming mode comes back with the next load.
  LoadProfileData("SN9");
  EXPECT_EQ(ProcessCommandFlags().commandQDisabled.load(), 1);
}

}  // namespace
}  // namespace qyx::keyevent
