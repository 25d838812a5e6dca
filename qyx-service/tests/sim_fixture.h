#pragma once
// Shared set-up for tests that drive the real transport code against the in-process simulator:
// a fresh simulated world, the simulator's hidapi table, the log captured line by line, and a
// fake clock for the transports and the registry to pause on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devsim/world.h"
#include "tests/support/fake_clock.h"
#include "log_capture.h"
#include "qyx-service/internal/pkg/hidapi/hid_access.h"
#include "qyx/logger.h"
#include "qyx-service/service/device.h"
#include "qyx/task.h"
#include "tests/support/report.h"

namespace testsupport {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world().Reset();
    qyx::hidapi::UseApi(devsim::World::Api());
    log_ = std::make_shared<CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
  }
  void TearDown() override {
    // Readers of released devices end (and log) into this test's capture, not the next one's.
    qyx::utils::JoinHandedOverTasks();
    qyx::log::InitLogger();
    world().Reset();
  }

  static devsim::World& world() { return devsim::World::Instance(); }

  // Path of the plugged device's collection on usage_page.
  std::string PathOf(const std::string& id, uint16_t usage_page, uint16_t usage = 1) {
    for (const auto& d : world().Devices()) {
      if (d.id != id) continue;
      for (const auto& i : d.interfaces) {
        if (i.usage_page == usage_page && i.usage == usage) return i.path;
      }
    }
    ADD_FAILURE() << "no collection " << usage_page << " on " << id;
    return "";
  }

  // Every report written, as (path, bytes).
  std::vector<std::pair<std::string, qyx::service::Bytes>> Writes() {
    std::vector<std::pair<std::string, qyx::service::Bytes>> out;
    for (const auto& w : world().Writes()) out.emplace_back(w.path, w.data);
    return out;
  }

  std::shared_ptr<CapturedLog> log_;
  qyx::testing::FakeClock clock_;
};

// A 64-byte command: head then zeros.
using qyx::testing::Report;

}  // namespace testsupport
