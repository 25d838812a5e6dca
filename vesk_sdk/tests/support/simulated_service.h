#pragma once
// The real device service against the device simulator, for tests that drive a library from a C
// host end to end: both run in process groups of their own in a folder of the test's home.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace vesk::testing {

// `prefix` and ten random digits: a serial of the test's own, so a service of a parallel test is
// never mistaken for its own (the simulated devices report 12 serial characters).
std::string RandomSerial(const std::string& prefix);

class SimulatedService {
 public:
  // In <TestHome>/<name>: the simulator with `scenario` (a list of devices), then the service;
  // waits until the service lists every one of `serials`.
  ::testing::AssertionResult Start(const std::string& name, const nlohmann::json& scenario,
                                   const std::vector<std::string>& serials);

  // The environment both programs run with (HOME, XDG_DATA_HOME, PATH, VESK_DEVICE_SIMULATOR).
  const std::vector<std::string>& env() const { return env_; }

  // The service's config.json (its port), for a library loaded into the test process itself.
  const std::string& config_path() const { return config_; }

  // `devsim ctl` with one JSON request.
  qyx::testing::ProcessResult Ctl(const std::string& request) const;
  // The reports the simulator's devices were written, as hex texts, without hid_write's report-id
  // byte (0 on the unnumbered control interface).
  std::vector<std::string> WrittenReports() const;
  // The probe host's output for `command` posted through the library of artefact `library`.
  std::string Probe(const char* library, const std::string& command) const;

 private:
  std::string socket_;
  std::string config_;
  std::vector<std::string> env_;
  std::unique_ptr<qyx::testing::Process> devsim_;
  std::unique_ptr<qyx::testing::Process> service_;  // ended before the simulator
};

}  // namespace vesk::testing
