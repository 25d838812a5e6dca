// End to end: the data load of key "10" with data number 1 from a C host through the real device
// service to simulated keyboards whose query replies are scripted per prefix.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fake_device_service.h"
#include "simulated_service.h"

namespace vesk::testing {
namespace {

using nlohmann::json;

// The control node is unnumbered: the report goes out as it is or behind report id 0, so each
// reply is scripted for both forms.
void AddRule(json& rules, const std::string& head, const std::string& reply_head) {
  const std::string reply = Hex(Report(reply_head));
  rules.push_back({{"prefix", head}, {"action", "reply"}, {"reply", reply}});
  rules.push_back({{"prefix", "00" + head}, {"action", "reply"}, {"reply", reply}});
}

// Replies of a keyboard for every query of data number 1 but the layout, which the simulator
// answers with the first serial characters.
json QueryRules() {
  json rules = json::array();
  AddRule(rules, "1200", "12 00 00 00 05 03 01 00 06 02 01 07 04 02 00");
  AddRule(rules, "2201", "22 01 00 00 04");
  AddRule(rules, "1207", "12 07 00 00 09 10 03 01");
  AddRule(rules, "1201", "12 01 00 00 ee 50 01 02 01 03");
  AddRule(rules, "7d2001", "7d 20 01 00 03 02 01");
  return rules;
}

class QueryEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service lists one keyboard per model, so each of these is of another model.
    // The simulated keyboard reports 12 serial characters; the first two are its layout and nation.
    for (auto* s : {&wired_, &wireless_, &unreachable_}) *s = RandomSerial("KB");
    ASSERT_TRUE(sim_.Start("query-e2e",
                           json::array({{{"preset", "keyboard"}, {"pid", 6787}, {"serial", wired_},
                                         {"rules", QueryRules()}},
                                        {{"preset", "keyboard"}, {"pid", 6978}, {"serial", wireless_},
                                         {"rules", QueryRules()}},
                                        {{"preset", "keyboard"}, {"pid", 7204}, {"serial", unreachable_},
                                         {"status", 255}, {"rules", QueryRules()}}}),
                           {wired_, wireless_, unreachable_}));
  }

  std::string LoadAll(const std::string& pid, const std::string& serial) {
    const std::string command = "<root><device_type key=\"2\"><device key=\"" + pid + "\"><sn>" +
                                serial + "</sn><function key=\"10\"><data_number>1</data_number>"
                                "</function></device></device_type></root>";
    return sim_.Probe("VESK_KEYBOARD_SDK", command);
  }

  static std::string Reply(const std::string& pid, const std::string& serial,
                           const std::string& data) {
    return "status=0\nreply=<root><device_type key=\"2\"><device key=\"" + pid + "\"><sn>" +
           serial + "</sn><data_name key=\"1\">" + data + "</data_name></device></device_type></root>\n";
  }

  static std::string AllData(const std::string& version, const std::string& dongle) {
    // Layout and nation are the simulator's serial characters "K" and "B".
    return "<version>" + version +
           "</version><profile_total>6</profile_total><current_effect>2</current_effect>"
           "<current_profile>1</current_profile><layout>75</layout><nation>66</nation>"
           "<lever_mode>4</lever_mode><oled_version>103.10.09</oled_version><dongle_version>" +
           dongle +
           "</dongle_version><connection_status>1</connection_status><current_power>80"
           "</current_power><idle_mode>1</idle_mode><power_saving>2</power_saving><charging>1"
           "</charging><low_power_mode>3</low_power_mode><booster_version>1.02.03"
           "</booster_version>";
  }

  SimulatedService sim_;
  std::string wired_, wireless_, unreachable_;
};

TEST_F(QueryEndToEndTest, AllDeviceDataThroughTheRealService) {
  EXPECT_EQ(LoadAll("6787", wired_), Reply("6787", wired_, AllData("1.03.05", "0.0.0")));
  EXPECT_EQ(LoadAll("6978", wireless_), Reply("6978", wireless_, AllData("2.04.07", "1.03.05")));
  EXPECT_EQ(LoadAll("7204", unreachable_),
            Reply("7204", unreachable_,
                  "<version>0.0.0</version><profile_total>0</profile_total><current_effect>0"
                  "</current_effect><current_profile>0</current_profile><layout>0</layout>"
                  "<nation>0</nation><lever_mode>0</lever_mode><oled_version>0.0.0</oled_version>"
                  "<dongle_version>0.0.0</dongle_version><connection_status>255"
                  "</connection_status><current_power>0</current_power><idle_mode>0</idle_mode>"
                  "<power_saving>0</power_saving><charging>0</charging><low_power_mode>0"
                  "</low_power_mode><booster_version></booster_version>"));

  // The wired keyboard's lever query now fails: no reply.
  for (const json& cmd : {json{{"cmd", "clear"}, {"id", "dev1"}},
                          json{{"cmd", "rule"}, {"id", "dev1"}, {"prefix", "2201"}, {"action", "ffaa"}},
                          json{{"cmd", "rule"}, {"id", "dev1"}, {"prefix", "002201"}, {"action", "ffaa"}}}) {
    auto ctl = sim_.Ctl(cmd.dump());
    ASSERT_EQ(ctl.exit_code, 0) << ctl.out;
  }
  EXPECT_EQ(LoadAll("6787", wired_), "status=1\n");

}

}  // namespace
}  // namespace vesk::testing
