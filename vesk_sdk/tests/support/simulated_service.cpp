/*
 * Runs the service program against a device simulator, both as child processes under a home
 * directory of their own, and lets tests see what was written to the devices. Start must succeed
 * first, as it sets the socket path and environment that Ctl, WrittenReports and Probe rely on.
 * WrittenReports asks the simulator through Ctl, while Probe runs a command against an SDK library
 * in a further process.
 */
#include "simulated_service.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include <httplib.h>

#include "fake_device_service.h"
#include "loaded_library.h"
#include "test_home.h"
#include "tests/support/service_stack.h"
#include "tests/support/temp_home.h"

namespace vesk::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using qyx::testing::Process;
using qyx::testing::RunProcess;

std::string RandomSerial(const std::string& prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  char digits[16];
  // Pads to ten digits, so 42 becomes 0000000042; with the terminator that takes 11 of the 16
  // bytes.
  std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(rng() % 10000000000ULL));
  return prefix + digits;
}

namespace {

std::unique_ptr<Process> StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto started = Process::Start(argv, env);
  return started ? std::make_unique<Process>(std::move(*started)) : nullptr;
}

}  // namespace

::testing::AssertionResult SimulatedService::Start(const std::string& name, const json& scenario,
                                                   const std::vector<std::string>& serials) {
  // The name picks the directory, so two instances given the same name would share socket,
  // scenario and config.
  const fs::path home = fs::path(TestHome()) / name;
  fs::create_directories(home / "data");
  socket_ = (home / "devsim.sock").string();
  qyx::testing::WriteFile((home / "scenario.json").string(), scenario.dump());
  // This is the children's whole environment; nothing is inherited from the test process unless
  // listed here.
  env_ = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(), "PATH=/usr/bin:/bin",
          "VESK_DEVICE_SIMULATOR=" + socket_};
  devsim_ = StartProgram(
      {ArtefactPath("VESK_DEVSIM"), "--control", socket_, "--scenario", (home / "scenario.json").string()}, env_);
  if (!devsim_) return ::testing::AssertionFailure() << "the simulator did not start";
  // The service is started only once the simulator answers, so it does not meet a socket that
  // nobody serves yet.
  if (!qyx::testing::WaitForDevsim(socket_)) {
    return ::testing::AssertionFailure() << "the simulator never answered on " << socket_;
  }
  service_ = StartProgram({ArtefactPath("VESK_QYX_SERVICE")}, env_);
  if (!service_) return ::testing::AssertionFailure() << "the service did not start";
  config_ = (home / "data" / "VESK" / "config.json").string();
  const std::string& config = config_;
  std::string last_list;
  const int port = qyx::testing::WaitForServicePort(
      *service_, config,
      [&](int port) {
        httplib::Client client("127.0.0.1", port);
        auto res = client.Get("/device/list");
        if (res) last_list = res->body;
        // Ready means a 200 answer whose text holds each expected serial; with no serials, a 200
        // alone is enough. last_list keeps the latest body for the failure message.
        if (!res || res->status != 200) return false;
        for (const auto& serial : serials) {
          if (res->body.find(serial) == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(30));
  if (port == 0) return ::testing::AssertionFailure() << "the service never listed the simulated devices: " << last_list;
  return ::testing::AssertionSuccess();
}

qyx::testing::ProcessResult SimulatedService::Ctl(const std::string& request) const {
  return RunProcess({ArtefactPath("VESK_DEVSIM"), "ctl", "--control", socket_, request}, env_);
}

std::vector<std::string> SimulatedService::WrittenReports() const {
  auto writes = Ctl("{\"cmd\":\"writes\"}");
  json answer = json::parse(writes.out, nullptr, false);
  std::vector<std::string> out;
  // An unreadable answer gives an empty list, the same result as no writes at all.
  if (!answer.is_object()) return out;
  for (const auto& w : answer.value("writes", json::array())) {
    Bytes data = FromHex(w.value("data", ""));
    // A 65-byte write with a leading 0 carries a HID report ID ahead of the 64-byte report.
    // Dropping it makes the text comparable with that of ReportsHex.
    if (data.size() == 65 && data[0] == 0) data.erase(data.begin());
    out.push_back(Hex(data));
  }
  return out;
}

std::string SimulatedService::Probe(const char* library, const std::string& command) const {
  // library is a name for ArtefactPath, not a path. Just the output is returned, so a failed run
  // shows only through its text.
  return RunProcess({ArtefactPath("VESK_SDK_PROBE"), ArtefactPath(library), command}, env_).out;
}

}  // namespace vesk::testing
