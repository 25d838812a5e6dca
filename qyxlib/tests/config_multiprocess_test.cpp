#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_util.h"

extern char** environ;

namespace {

using qyx::testing::ReadFile;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

pid_t Spawn(const std::vector<std::string>& args, const std::string& data_home) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("XDG_DATA_HOME=", 0) != 0) env_text.push_back(entry);
  }
  env_text.push_back("XDG_DATA_HOME=" + data_home);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ConfigAcrossProcesses, TwoWritersAndAReaderLoseNothing) {
  TempDir dir;
  const std::string helper = QYX_CONFIG_STRESS_HELPER;
  const std::string stop = dir.path() + "/stop";
  constexpr int kRounds = 150;

  pid_t reader = Spawn({helper, "reader", stop}, dir.path());
  pid_t a = Spawn({helper, "writer", "alpha", std::to_string(kRounds)}, dir.path());
  pid_t b = Spawn({helper, "writer", "beta", std::to_string(kRounds)}, dir.path());
  ASSERT_GT(reader, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(WaitExit(a), 0);
  EXPECT_EQ(WaitExit(b), 0);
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
