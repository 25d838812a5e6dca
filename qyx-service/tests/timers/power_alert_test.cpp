// The power ticker's events reach the web framework stand-in (a real Node process in its own
// process group) through the real alert sender; the test reads the stand-in's recorded alerts.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "step_clock.h"
#include "qyx-service/keyboard/timers.h"
#include "qyx/config.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

TEST(PowerAlertTest, KeyboardPowerEventReachesTheFrameworkStandIn) {
  const qyx::testing::TempHome home("power_alert");  // HOME and XDG_DATA_HOME (<home>/data)
  ASSERT_TRUE(qyx::config::InitConfig().ok());

  // The stand-in prints "web framework listening on 127.0.0.1:<port>" once it serves.
  const std::string script = QYX_WEB_FRAMEWORK_DIR "/server.js";
  auto stand_in = qyx::testing::Process::Start({QYX_NODE, script, "--port", "0"}, std::nullopt,
                                               qyx::testing::Output::kCapture);
  ASSERT_TRUE(stand_in.has_value());
  std::string text;
  int port = 0;
  while (port == 0) {
    auto line = stand_in->ReadLine(10s);
    if (!line) break;
    text += *line + "\n";
    const auto at = line->find("listening on 127.0.0.1:");
    if (at != std::string::npos) port = std::stoi(line->substr(at + 23));
  }
  ASSERT_NE(port, 0) << text;
  ASSERT_TRUE(qyx::config::Set(qyx::config::kFrameworkPortKey, std::to_string(port)).ok());
  ASSERT_TRUE(qyx::config::Write().ok());

  testsupport::StepClock clock;
  qyx::keyboard::TimerSeams seams;  // the real alert sender
  seams.clock = &clock;
  seams.exchange = [](const std::string&, const std::string&, const Bytes&) -> std::optional<Bytes> {
    Bytes reply(64, 0);
    reply[0] = 0x12;
    reply[1] = 0x01;
    reply[5] = 0x55;
    reply[8] = 0x01;
    return reply;
  };
  qyx::keyboard::SetTimerSeams(seams);
  qyx::keyboard::powerAutoResponseEvent("6787", "SN", 5000, 2);
  ASSERT_TRUE(clock.WaitPauses(1));
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitPauses(2));  // the alert was sent before the next wait
  qyx::keyboard::StopEventTimers();
  qyx::keyboard::SetTimerSeams({});

  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/alerts");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<root><device_type key=\\\"2\\\"><device key=\\\"6787\\\"><sn>SN</sn><cmd>003</cmd>"
                           "<event_index>2</event_index><power>85</power><charging>1</charging></device>"
                           "</device_type></root>"),
            std::string::npos)
      << res->body;
}

}  // namespace
