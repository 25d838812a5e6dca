/*
 * Runs two writers and a reader as separate processes on one shared config.json, then checks that
 * the last values of both writers are in it. The writers finish first; a stop file then ends the
 * reader, whose exit status tells whether its reads succeeded.
 */
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "test_util.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

using qyx::testing::Process;
using qyx::testing::ReadFile;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

// The helper with this process's environment but XDG_DATA_HOME, in a process group of its own.
std::optional<Process> Spawn(const std::vector<std::string>& args, const std::string& data_home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Dropping the inherited entry leaves the one added below as the only setting, so no lookup
    // can find the old folder.
    if (entry.rfind("XDG_DATA_HOME=", 0) != 0) env.push_back(entry);
  }
  env.push_back("XDG_DATA_HOME=" + data_home);
  return Process::Start(args, env);
}

int WaitExit(std::optional<Process>& process) {
  // -2 means no exit status was obtained; the helper itself returns only 0 or 2.
  return process->Wait(std::chrono::seconds(60)).value_or(-2);
}

TEST(ConfigAcrossProcesses, TwoWritersAndAReaderLoseNothing) {
  TempDir dir;
  const std::string helper = QYX_CONFIG_STRESS_HELPER;
  const std::string stop = dir.path() + "/stop";
  constexpr int kRounds = 150;

  auto reader = Spawn({helper, "reader", stop}, dir.path());
  auto a = Spawn({helper, "writer", "alpha", std::to_string(kRounds)}, dir.path());
  auto b = Spawn({helper, "writer", "beta", std::to_string(kRounds)}, dir.path());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(WaitExit(a), 0);
  EXPECT_EQ(WaitExit(b), 0);
  // Created only after both writers have ended, so the reader keeps reading while they write.
  WriteFile(stop, "");
  EXPECT_EQ(WaitExit(reader), 0);

  auto file = nlohmann::json::parse(ReadFile(dir.path() + "/VESK/config.json"));
  for (const char* name : {"alpha", "beta"}) {
    for (int k = 0; k < 4; ++k) {
      std::string key = std::string(name) + "_" + std::to_string(k);
      ASSERT_TRUE(file.contains(key)) << key << " lost: " << file.dump();
      EXPECT_EQ(file[key], kRounds) << key;
    }
  }
  for (const char* key : {"port", "sdk_port"}) EXPECT_TRUE(file.contains(key)) << key;
}

}  // namespace
