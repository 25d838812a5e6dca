// DeviceFetcher against the real device service (build/bin/qyx-service) driving the device
// simulator daemon (build/bin/devsim), with a private D-Bus session bus.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/Model/DeviceFetcher.h"
#include "SharedLibrary/tests/recording_log.h"
#include "platform/notify/testing/private_bus.h"
#include "tests/support/devsim_control.h"
#include "tests/support/process.h"
#include "tests/support/wait_for.h"

namespace vesk::shared {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using qyx::testing::DevsimCall;
using qyx::testing::StartLogged;
using qyx::testing::WaitFor;

// The child processes announce nothing a test could wait on; they may be slow under sanitizers.
constexpr std::chrono::milliseconds kStartLimit = 40s;

// Runs the simulator and the service as child processes around one temporary folder. The service
// gets that folder as its XDG_DATA_HOME and so does the test process, so the fetcher reads the
// config.json that the service wrote. SetUp prepares only the bus, the socket path and the logger;
// a test must call Start() before it plugs devices or fetches.
class FetcherServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(bus.value());
    socket_ = dir_.path() + "/sim.sock";

    logger_ = test::RecordingLogger(lines_, logger_);
  }
  void TearDown() override {
    // The service goes before the simulator it is driving. dir_ outlives TearDown, so the
    // service's log can still be read after a failure.
    service_.reset();
    devsim_.reset();
    if (HasFailure()) std::fprintf(stderr, "---- service ----\n%s\n", test::ReadFile(dir_.path() + "/service.log").c_str());
  }

  void Start() {
    devsim_ = StartLogged({DEVSIM_BIN, "--control", socket_}, {}, dir_.path() + "/devsim.log");
    ASSERT_TRUE(devsim_);
    // The service is handed this socket at its start, so the simulator must answer first. A reply
    // without "ok" counts as not ready and is asked for again until the limit.
    ASSERT_TRUE(WaitFor([&] { return DevsimCall(socket_, {{"cmd", "ping"}}).value("ok", false); }, kStartLimit));
    service_ = StartLogged(
        {QYX_SERVICE_BIN},
        {"HOME=" + dir_.path(), "XDG_DATA_HOME=" + dir_.path(), "VESK_DEVICE_SIMULATOR=" + socket_, "TZ=UTC"},
        dir_.path() + "/service.log");
    ASSERT_TRUE(service_);
  }

  // No clock is set, so the pauses between attempts take real time here, and a fetch that fails
  // throughout lasts at least five seconds.
  DeviceFetcher fetcher() {
    DeviceFetcher::Options options;
    options.logger = logger_.get();
    return DeviceFetcher(options);
  }

  test::TempDir dir_;
  test::ScopedEnv data_{"XDG_DATA_HOME", dir_.path()};
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::string socket_;
  std::shared_ptr<test::RecordingWriter> lines_ = std::make_shared<test::RecordingWriter>();
  std::unique_ptr<VESKLog> logger_;
  std::unique_ptr<qyx::testing::Process> devsim_;
  std::unique_ptr<qyx::testing::Process> service_;
};

TEST_F(FetcherServiceTest, FetchesThePluggedDevicesFromThePortTheServicePublished) {
  Start();
  ASSERT_TRUE(DevsimCall(socket_, {{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", "KB0000000001"}})
                  .value("ok", false));
  ASSERT_TRUE(DevsimCall(socket_, {{"cmd", "plug"}, {"preset", "mouse"}, {"pid", 6802}, {"serial", "MS0000000001"}})
                  .value("ok", false));

  // The service publishes its port in config.json and opens the devices shortly after start.
  std::vector<Device> devices;
  // Before the port is published or the devices are open, a fetch gives an empty or shorter list,
  // so whole fetches are repeated until both devices appear.
  ASSERT_TRUE(WaitFor([&] {
    devices = fetcher().fetchDevices();
    return devices.size() == 2;
  }, kStartLimit)) << devices.size();

  // The test does not depend on the order of listing; by serial number "KB..." sorts before
  // "MS...", which puts the keyboard at index 0.
  std::sort(devices.begin(), devices.end(),
            [](const Device& a, const Device& b) { return a.serialNumber < b.serialNumber; });
  EXPECT_EQ(devices[0].type, DeviceType::keyboard);
  EXPECT_EQ(devices[0].productID, 6787);
  // 0x0B05 is 2821.
  EXPECT_EQ(devices[0].vendorID, 0x0B05);
  EXPECT_EQ(devices[0].serialNumber, "KB0000000001");
  EXPECT_EQ(devices[0].dongleSerialNumber, "");
  EXPECT_EQ(devices[0].connectionType, ConnectionType::usb);
  EXPECT_FALSE(devices[0].name.empty());
  EXPECT_EQ(devices[1].type, DeviceType::mouse);
  EXPECT_EQ(devices[1].productID, 6802);
  EXPECT_EQ(devices[1].serialNumber, "MS0000000001");

  // The request went to the port the service wrote (which need not be 1450).
  const int port = DeviceServicePort();
  // 1450 is the default, and the service may well have taken it, so this is a lower bound and not
  // a test for another port.
  EXPECT_GE(port, 1450);
  VESKLog::flush();
  const auto lines = lines_->lines();
  ASSERT_FALSE(lines.empty());
  // Earlier rounds of the wait may have logged errors or smaller counts; the last line belongs to
  // the fetch that found both devices.
  EXPECT_NE(lines.back().find(" Fetched Device Count: 2\n"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace vesk::shared
