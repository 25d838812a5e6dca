// Button assignment through the real service and the device simulator: POST /device/keyevent
// reaches the simulated keyboard or mouse as assignment reports, read back byte for byte from the
// simulator's write log, and the bindings it makes reach the profile file at the next save.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/notify/testing/private_bus.h"
#include "tests/support/devsim_control.h"
#include "tests/support/process.h"
#include "tests/support/service_stack.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using qyx::testing::DevsimCall;
using qyx::testing::WaitFor;

constexpr const char* kKeyboard = "ASSIGNKB0001";  // 6787, DEVICE_KQ20
constexpr const char* kKr40 = "ASSIGNKR0001";      // 6916, DEVICE_KR40
constexpr const char* kMouse = "ASSIGNMS0001";     // 6802

// 64 bytes as upper-case hex pairs with one space, trailing zeros cut: "51 20 70 00 FF".
std::string Trimmed(const std::string& hex_report) {
  std::string out;
  size_t last = 0;
  for (size_t i = 0; i + 1 < hex_report.size(); i += 2) {
    if (hex_report.compare(i, 2, "00") != 0) last = i + 2;
  }
  for (size_t i = 0; i < last; i += 2) {
    if (!out.empty()) out += ' ';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex_report[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex_report[i + 1])));
  }
  return out;
}

class AssignE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus.value());
    socket_ = dir_.path() + "/sim.sock";
    data_ = dir_.path() + "/data";
    std::filesystem::create_directories(data_ + "/VESK");
    auto devsim = qyx::testing::Process::Start({DEVSIM_BIN, "--control", socket_});
    ASSERT_TRUE(devsim.has_value());
    devsim_.emplace(std::move(*devsim));
    ASSERT_TRUE(qyx::testing::WaitForDevsim(socket_));
  }

  // Starts the service with the simulator once the devices are plugged.
  void StartService(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& x : {"HOME=" + dir_.path(), "XDG_DATA_HOME=" + data_,
                                 "XDG_DATA_DIRS=" + dir_.path() + "/no-data-dirs", "VESK_DEVICE_SIMULATOR=" + socket_,
                                 std::string("TZ=UTC")}) {
      env.push_back(x);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto service = qyx::testing::Process::Start({QYX_SERVICE_BIN}, env);
    ASSERT_TRUE(service.has_value());
    service_.emplace(std::move(*service));
    // Other tests' services search the same ports: ours is the one that lists our devices.
    port_ = qyx::testing::WaitForServicePort(*service_, data_ + "/VESK/config.json", [&](int port) {
      httplib::Client probe("127.0.0.1", port);
      auto res = probe.Get("/device/list");
      if (!res || res->status != 200) return false;
      for (const auto& [serial, id] : ids_) {
        if (res->body.find("\"" + serial + "\"") == std::string::npos) return false;
        if (!std::filesystem::exists(data_ + "/VESK/" + serial + ".json")) return false;
      }
      return true;
    });
    ASSERT_GT(port_, 0) << "the service never listed the simulated devices";
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // The huge bodies take a while in a sanitizer build on a loaded machine.
    client_->set_read_timeout(60, 0);
    client_->set_write_timeout(60, 0);
  }

  void Plug(const char* preset, int pid, const std::string& serial) {
    const json reply = DevsimCall(socket_, {{"cmd", "plug"}, {"preset", preset}, {"pid", pid}, {"serial", serial}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    ids_[serial] = reply.value("id", "");
  }

  json Ctl(const json& request) {
    const json reply = DevsimCall(socket_, request);
    EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
    return reply;
  }

  // POSTs the body and answers status and body.
  std::pair<int, std::string> Post(const std::string& path, const std::string& body) {
    auto res = client_->Post(path, body, "application/json");
    return res ? std::pair{res->status, res->body} : std::pair{-1, std::string()};
  }

  std::string Assign(const std::string& product_id, const std::string& serial, const std::string& buttons) {
    return R"({"product_id":")" + product_id + R"(","serial_number":")" + serial + R"(","buttons":)" + buttons + "}";
  }

  // The assignment reports (0x51 or 0x71 first) written to the serial's device since the last
  // call, trailing zeros cut; each must be one 64-byte report.
  std::vector<std::string> TakeReports(const std::string& serial) {
    const json writes = Ctl({{"cmd", "writes"}}).value("writes", json::array());
    Ctl({{"cmd", "clear_writes"}});
    std::vector<std::string> out;
    for (const auto& w : writes) {
      if (w.value("path", "").rfind("sim:" + ids_[serial] + ":", 0) != 0) continue;
      std::string data = w.value("data", "");
      if (data.compare(0, 2, "51") != 0 && data.compare(0, 2, "71") != 0) continue;
      EXPECT_EQ(data.size(), 128u) << data;
      out.push_back(Trimmed(data));
    }
    return out;
  }

  // The current profile (6) of the serial's saved file.
  json SavedProfile(const std::string& serial) {
    EXPECT_EQ(Post("/device/keyevent/" + serial, R"({"type":"KeyEventSaveCurrentProfile"})").first, 200);
    const auto file = json::parse(qyx::testing::ReadFile(data_ + "/VESK/" + serial + ".json"), nullptr, false);
    EXPECT_TRUE(file.is_object() && file.contains("6")) << file.dump();
    return file.is_object() && file.contains("6") ? file["6"] : json::object();
  }

  void TearDown() override {
    if (service_) service_->Stop();
    if (devsim_) devsim_->Stop();
  }

  qyx::testing::TempDir dir_{"qyx-assign-e2e"};
  std::string socket_;
  std::string data_;
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::optional<qyx::testing::Process> devsim_;
  std::optional<qyx::testing::Process> service_;
  std::map<std::string, std::string> ids_;  // serial -> simulator id
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(AssignE2ETest, ReportsReachTheDevicesByteForByte) {
  Plug("keyboard", 6787, kKeyboard);
  Plug("keyboard", 6916, kKr40);
  Plug("mouse", 6802, kMouse);
  ASSERT_NO_FATAL_FAILURE(StartService());
  TakeReports(kKeyboard);
  const struct {
    const char* product_id;
    const char* serial;
    const char* buttons;
    std::vector<std::string> reports;
  } cases[] = {
      // Keyboard: reset to the default, plain report.
      {"6787", kKeyboard, R"([{"button_function":0,"source_key":1,"target_key_1":""}])", {"51 20 70 00 FF"}},
      // Key ids are the low 16 bits of the numbers.
      {"6787", kKeyboard, R"([{"button_function":0,"source_key":65537,"target_key_1":""}])", {"51 20 70 00 FF"}},
      // A source key without a device key code.
      {"6787", kKeyboard, R"([{"button_function":0,"source_key":66,"target_key_1":""}])", {"51 20 AA FF FF"}},
      // Key targets: the target's device key code, its Fn-layer code, or 0xFFAA without one.
      {"6787", kKeyboard, R"([{"button_function":1,"source_key":1,"target_key_1":"0"}])", {"51 20 70 00 6E"}},
      {"6787", kKeyboard, R"([{"button_function":2,"source_key":1,"target_key_1":"50"}])", {"51 20 70 00 6E 9F"}},
      {"6787", kKeyboard, R"([{"button_function":5,"source_key":1,"target_key_1":"0066"}])", {"51 20 70 00 AA FF"}},
      // Lever keys take the lever report with the product's parameter.
      {"6787", kKeyboard, R"([{"button_function":1,"source_key":278,"target_key_1":"0"}])",
       {"71 01 00 00 07 C2 00 6E"}},
      {"6916", kKr40, R"([{"button_function":1,"source_key":278,"target_key_1":"0"}])", {"71 01 00 00 03 C2 00 6E"}},
      {"6787", kKeyboard, R"([{"button_function":0,"source_key":24,"target_key_1":""}])", {"71 01 00 00 07 A4 00 FF"}},
      // Functions that run on the host send 0.
      {"6787", kKeyboard, R"([{"button_function":1,"source_key":1,"target_key_1":"783"}])", {"51 20 70"}},
      {"6787", kKeyboard, R"([{"button_function":4,"source_key":1,"target_key_1":"/usr/bin/true"}])", {"51 20 70"}},
      {"6787", kKeyboard, R"([{"button_function":6,"source_key":1,"target_key_1":"9"}])", {"51 20 70"}},
      {"6787", kKeyboard, R"([{"button_function":7,"source_key":1,"target_key_1":""}])", {"51 20 70"}},
      {"6787", kKeyboard, R"([{"button_function":8,"source_key":1,"target_key_1":"a+b%21"}])", {"51 20 70"}},
      {"6787", kKeyboard, R"([{"button_function":9,"source_key":1,"target_key_1":"https%3A%2F%2Fexample.org"}])",
       {"51 20 70"}},
      // Refused buttons send nothing.
      {"6787", kKeyboard, R"([{"button_function":1,"source_key":1,"target_key_1":"65536"}])", {}},
      {"6787", kKeyboard, R"([{"button_function":1,"source_key":1,"target_key_1":"abc"}])", {}},
      {"6787", kKeyboard, R"([{"button_function":2,"source_key":1,"target_key_1":"-1"}])", {}},
      {"6787", kKeyboard, R"([{"button_function":8,"source_key":1,"target_key_1":"a%zz"}])", {}},
      {"6787", kKeyboard, R"([{"button_function":3,"source_key":1,"target_key_1":"0"}])", {}},
      {"6787", kKeyboard, R"([{"button_function":-1,"source_key":1,"target_key_1":"0"}])", {}},
      {"6787", kKeyboard, R"([{"button_function":10,"source_key":1,"target_key_1":"0"}])", {}},
      // Buttons in list order; a refused one does not stop the next.
      {"6787", kKeyboard,
       R"([{"button_function":0,"source_key":0,"target_key_1":""},{"button_function":3,"source_key":1,"target_key_1":""},)"
       R"({"button_function":1,"source_key":2,"target_key_1":"1"}])",
       {"51 20 6E 00 FF", "51 20 71 00 70"}},
      // Mouse: t2 and t3 without mouse codes: t1's code; with a code: a combination and 511.
      {"6802", kMouse,
       R"([{"button_function":1,"source_key":16,"target_key_1":"1538","target_key_2":20,"target_key_3":20}])",
       {"51 21 00 00 F0 01 04"}},
      {"6802", kMouse,
       R"([{"button_function":1,"source_key":16,"target_key_1":"1538","target_key_2":0,"target_key_3":20}])",
       {"51 21 00 00 F0 01 FF 01"}},
      {"6802", kMouse,
       R"([{"button_function":0,"source_key":16,"target_key_1":"20","target_key_2":20,"target_key_3":20}])",
       {"51 21 00 00 F0 01 AA FF"}},
      {"6802", kMouse, R"([{"button_function":3,"source_key":16,"target_key_1":"783"}])", {"51 21 00 00 F0 01 FF 01"}},
      {"6802", kMouse, R"([{"button_function":-1,"source_key":272,"target_key_1":""}])", {"51 21 00 00 F1 01 FF 01"}},
      {"6802", kMouse, R"([{"button_function":2,"source_key":16,"target_key_1":"1"}])", {"51 21 00 00 F0 01 FF 01"}},
      {"6802", kMouse, R"([{"button_function":7,"source_key":16,"target_key_1":"hi"}])", {"51 21 00 00 F0 01 FF 01"}},
      {"6802", kMouse, R"([{"button_function":9,"source_key":16,"target_key_1":""}])", {"51 21 00 00 F0 01 FF 01"}},
      {"6802", kMouse, R"([{"button_function":11,"source_key":16,"target_key_1":""}])", {"51 21 00 00 F0 01 FF 01"}},
      {"6802", kMouse, R"([{"button_function":1,"source_key":16,"target_key_1":"abc"}])", {}},
      {"6802", kMouse, R"([{"button_function":7,"source_key":16,"target_key_1":"%4"}])", {}},
      {"6802", kMouse, R"([{"button_function":4,"source_key":16,"target_key_1":"/usr/bin/true"}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product_id) + " " + c.buttons);
    EXPECT_EQ(Post("/device/keyevent", Assign(c.product_id, c.serial, c.buttons)),
              (std::pair<int, std::string>{200, R"({"status":"ok"})"}));
    EXPECT_EQ(TakeReports(c.serial), c.reports);
  }
  // Nothing of the above reached another device.
  EXPECT_TRUE(TakeReports(kKr40).empty());
}

TEST_F(AssignE2ETest, BindingsReachTheProfileFileAtTheNextSave) {
  Plug("keyboard", 6787, kKeyboard);
  Plug("mouse", 6802, kMouse);
  // The tray application's desktop entry, where the desktop looks for installed applications.
  const std::string entry = data_ + "/applications/com.vesk.fdgearmac.desktop";
  qyx::testing::WriteFile(entry, "[Desktop Entry]\nType=Application\nName=Ferrodock Zidi\nExec=ferrodock-zidi\n");
  ASSERT_NO_FATAL_FAILURE(StartService());
  TakeReports(kKeyboard);
  auto assign = [&](const char* product_id, const char* serial, const std::string& buttons) {
    EXPECT_EQ(Post("/device/keyevent", Assign(product_id, serial, buttons)).first, 200);
  };
  // Keyboard, under the keys' report codes: 0x0001 -> 258, 0x0002 -> 516, 0x0101 -> 784,
  // 0x0317 -> 64 (also a mouse key id), 0x0033 (Fn layer of 0x0001) -> 259.
  assign("6787", kKeyboard,
         R"([{"button_function":1,"source_key":1,"target_key_1":"783"},)"
         R"({"button_function":8,"source_key":2,"target_key_1":"hi+there%21%3C"},)"
         R"({"button_function":9,"source_key":257,"target_key_1":"https%3A%2F%2Fexample.org"},)"
         R"({"button_function":4,"source_key":791,"target_key_1":"/usr/bin/xterm"},)"
         R"({"button_function":6,"source_key":51,"target_key_1":"0"}])");
  json profile = SavedProfile(kKeyboard);
  EXPECT_EQ(profile["commonEvent"],
            json::parse(R"({"258":{"inputVolume":0,"type":"MuteMicrophoneEvent"},)"
                        R"("516":{"type":"PasteTextEvent","text":"hi there!<"},)"
                        R"("784":{"type":"OpenWebsiteEvent","url":"https%3A%2F%2Fexample.org"},)"
                        R"("64":{"type":"LaunchProgramEvent","programPath":"/usr/bin/xterm"}})"));
  EXPECT_EQ(profile["commonFnKeyEvent"], json::parse(R"({"259":{"type":"SystemShortcutEvent","osKeyCode":12}})"));
  EXPECT_EQ(TakeReports(kKeyboard),
            (std::vector<std::string>{"51 20 70", "51 20 71", "51 20 04", "51 20 D1", "51 20 70 9F"}));

  // Re-assignments remove the old binding first, also when they send nothing or bind nothing.
  assign("6787", kKeyboard,
         R"([{"button_function":1,"source_key":1,"target_key_1":"65536"},)"
         R"({"button_function":1,"source_key":2,"target_key_1":"abc"},)"
         R"({"button_function":6,"source_key":257,"target_key_1":"9"},)"
         R"({"button_function":7,"source_key":791,"target_key_1":""},)"
         R"({"button_function":3,"source_key":51,"target_key_1":""}])");
  profile = SavedProfile(kKeyboard);
  EXPECT_EQ(profile["commonEvent"], json::object());
  EXPECT_EQ(profile["commonFnKeyEvent"], json::object());
  // The refused buttons sent nothing.
  EXPECT_EQ(TakeReports(kKeyboard), (std::vector<std::string>{"51 20 04", "51 20 D1"}));

  // Mouse, under the mouse report codes: 0x0010 -> 1, 0x0110 -> 2, 0x0210 -> 4, 0x0011 -> 8.
  assign("6802", kMouse,
         R"([{"button_function":1,"source_key":16,"target_key_1":"1538","target_key_2":0,"target_key_3":0},)"
         R"({"button_function":11,"source_key":272,"target_key_1":""},)"
         R"({"button_function":9,"source_key":528,"target_key_1":""},)"
         R"({"button_function":0,"source_key":17,"target_key_1":"1538","target_key_2":20,"target_key_3":1},)"
         R"({"button_function":3,"source_key":784,"target_key_1":"783"}])");
  profile = SavedProfile(kMouse);
  EXPECT_EQ(profile["msKeyEvent"],
            json::parse(R"({"1":{"type":"CombinationKeyEvent","keyCodes":[0,53,53]},)"
                        R"("2":{"type":"LaunchProgramEvent","programPath":")" + entry + R"("},)"
                        R"("4":{"type":"StealthEvent"},)"
                        R"("8":{"type":"CombinationKeyEvent","keyCodes":[0,122]},)"
                        R"("64":{"inputVolume":0,"type":"MuteMicrophoneEvent"}})"));
  // A mouse function that binds nothing only removes the old binding.
  assign("6802", kMouse,
         R"([{"button_function":4,"source_key":16,"target_key_1":""},)"
         R"({"button_function":1,"source_key":272,"target_key_1":"1538","target_key_2":20,"target_key_3":20}])");
  profile = SavedProfile(kMouse);
  EXPECT_FALSE(profile["msKeyEvent"].contains("1"));
  EXPECT_FALSE(profile["msKeyEvent"].contains("2"));
  EXPECT_TRUE(profile["msKeyEvent"].contains("4"));
}

TEST_F(AssignE2ETest, GearApplicationFallsBackToTheTrayExecutableBesideTheService) {
  Plug("mouse", 6802, kMouse);
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_EQ(Post("/device/keyevent", Assign("6802", kMouse, R"([{"button_function":11,"source_key":16}])")).first, 200);
  const std::string beside =
      (std::filesystem::canonical(QYX_SERVICE_BIN).parent_path() / "ferrodock-zidi").string();
  EXPECT_EQ(SavedProfile(kMouse)["msKeyEvent"],
            json::parse(R"({"1":{"type":"LaunchProgramEvent","programPath":")" + beside + R"("}})"));
}

TEST_F(AssignE2ETest, FailedExchangeDoesNotStopTheNextButton) {
  Plug("keyboard", 6787, kKeyboard);
  ASSERT_NO_FATAL_FAILURE(StartService());
  Ctl({{"cmd", "rule"}, {"id", ids_[kKeyboard]}, {"prefix", "512070"}, {"action", "ffaa"}});
  EXPECT_EQ(Post("/device/keyevent",
                 Assign("6787", kKeyboard,
                        R"([{"button_function":0,"source_key":1},{"button_function":0,"source_key":2}])")),
            (std::pair<int, std::string>{200, R"({"status":"ok"})"}));
  EXPECT_EQ(TakeReports(kKeyboard), (std::vector<std::string>{"51 20 70 00 FF", "51 20 71 00 FF"}));
}

TEST_F(AssignE2ETest, HostileBodiesAreRefusedOrHandledWithoutHarm) {
  Plug("keyboard", 6787, kKeyboard);
  ASSERT_NO_FATAL_FAILURE(StartService());
  TakeReports(kKeyboard);
  // Truncated: every proper prefix of a good body is refused and reaches no device.
  const std::string good = Assign("6787", kKeyboard, R"([{"button_function":0,"source_key":1,"target_key_1":""}])");
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(good.substr(0, n));
    const auto [status, body] = Post("/device/keyevent", good.substr(0, n));
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body.rfind(R"({"error":")", 0), 0u) << body;
  }
  EXPECT_TRUE(TakeReports(kKeyboard).empty());
  // Wrong kinds are refused whole: no button of the list is sent.
  for (const char* buttons : {R"([{"button_function":0,"source_key":1},{"button_function":"0","source_key":2}])",
                              R"([{"button_function":0,"source_key":1},{"button_function":0,"source_key":1.5}])",
                              R"([{"button_function":0,"source_key":1,"target_key_1":7}])",
                              R"({"button_function":0,"source_key":1})"}) {
    SCOPED_TRACE(buttons);
    EXPECT_EQ(Post("/device/keyevent", Assign("6787", kKeyboard, buttons)).first, 400);
  }
  EXPECT_TRUE(TakeReports(kKeyboard).empty());
  // Deep: nesting far past any record's depth is refused.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(Post("/device/keyevent", Assign("6787", kKeyboard, "[{\"target_key_2\":" + deep + "}]")).first, 400);
  // Huge: a text of 3 MiB is taken whole; a list of 20000 buttons, far more than any device has
  // keys, is refused whole before anything is sent.
  const std::string text(3u << 20, 'x');
  EXPECT_EQ(Post("/device/keyevent",
                 Assign("6787", kKeyboard, R"([{"button_function":8,"source_key":1,"target_key_1":")" + text + "\"}]")),
            (std::pair<int, std::string>{200, R"({"status":"ok"})"}));
  EXPECT_EQ(TakeReports(kKeyboard), std::vector<std::string>{"51 20 70"});
  EXPECT_EQ(SavedProfile(kKeyboard)["commonEvent"]["258"]["text"].get<std::string>().size(), text.size());
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) many += std::string(i ? "," : "") + R"({"button_function":3,"source_key":1})";
  many += "]";
  EXPECT_EQ(Post("/device/keyevent", Assign("6787", kKeyboard, many)),
            (std::pair<int, std::string>{400, R"({"error":"at most 260 buttons in one request, got 20000"})"}));
  EXPECT_TRUE(TakeReports(kKeyboard).empty());
  // The service still serves.
  EXPECT_EQ(Post("/device/keyevent", good).first, 200);
  EXPECT_EQ(TakeReports(kKeyboard), std::vector<std::string>{"51 20 70 00 FF"});
}

}  // namespace
