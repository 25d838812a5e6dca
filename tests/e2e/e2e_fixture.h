#pragma once
// What the end-to-end tests share: a private folder and D-Bus bus, the real devsim daemon on a
// control socket in that folder, and the real qyx-service pointed at it. Each program runs in a
// process group of its own, its output appended to a log file in the folder.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "tests/support/listens_on.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace qyx::e2e {

// The built qyx-service program.
const char* ServiceBinary();

using qyx::testing::ListensOn;

// Records the notifications of some names posted on the session bus: each one's name, the text
// of its "message" and when it arrived. Observes from Start until destroyed.
class NoticeRecorder {
 public:
  struct Notice {
    std::string name;
    std::string message;
    std::chrono::steady_clock::time_point at;
  };

  // Fails the test (a fatal failure) when the bus cannot be observed.
  void Start(const std::vector<std::string>& names);
  // Every notice so far, in order of arrival; or those of one name.
  std::vector<Notice> All();
  std::vector<Notice> Named(const std::string& name);
  // Stops observing (before the bus goes); what was recorded stays.
  void Stop() {
    observers_.clear();
    center_.reset();
  }

 private:
  std::mutex mutex_;  // guards notices_
  std::vector<Notice> notices_;
  // Last: observers stop before the members above go.
  std::unique_ptr<platform::notify::DistributedCenter> center_;
  std::vector<platform::notify::Observer> observers_;

 public:
  ~NoticeRecorder() { Stop(); }
};

class E2ETest : public ::testing::Test {
 protected:
  // Makes the folder and starts the private bus.
  void SetUp() override;
  // Ends the service, then devsim and the bus; shows the service's output when the test failed.
  void TearDown() override;

  // Starts devsim and waits until it answers on its control socket.
  void StartDevsim();
  // Starts the service (without waiting for it).
  void LaunchService();
  // Starts the service and waits until it answers GET /device/list on the port it published in
  // config.json; port_ is that port.
  void StartService();

  // "HOME=…", "XDG_DATA_HOME=…", "VESK_DEVICE_SIMULATOR=…", "TZ=UTC".
  std::vector<std::string> ServiceEnv() const;
  std::string ConfigPath() const { return dir_ + "/data/VESK/config.json"; }
  // The port named in config.json (0 when none).
  int ConfigPort() const;
  // A devsim request that must succeed.
  nlohmann::json Ctl(const nlohmann::json& request);

  std::unique_ptr<qyx::testing::TempDir> temp_;
  std::string dir_;
  std::string socket_;
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::unique_ptr<qyx::testing::Process> devsim_;
  std::unique_ptr<qyx::testing::Process> service_;
  // Put before the service's program on its command line (a program that execs it, such as
  // prlimit with its options), when not empty.
  std::vector<std::string> launcher_;
  int port_ = 0;
};

}  // namespace qyx::e2e
