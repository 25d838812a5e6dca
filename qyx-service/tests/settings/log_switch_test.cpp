/*
 * Switches logging off and on by delivering notifications to a fake center, then checks the
 * setting stored in the config file and the two places where log lines arrive: standard error and
 * a captured sink. The fixture sets the data folder before the config and logger are initialised,
 * so the tests work on a temporary config. Standard error is redirected at descriptor level, which
 * also catches output that bypasses the logger.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qyx-service/internal/pkg/settings/log_switch.h"
#include "qyx/config.h"
#include "qyx/logger.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Standard error into a file while alive.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& path) : path_(path) {
    // Pending stdio text has to leave before descriptor 2 changes, or it would end up in the file.
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string Text() {
    // The logger is flushed before stdio, so queued lines are in the file when it is read. The
    // result covers everything since construction, not just what is new.
    qyx::log::Flush();
    std::fflush(stderr);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

class LogSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    ASSERT_TRUE(qyx::config::InitConfig().ok());
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
  }
  void TearDown() override {
    // The level is global, so a test that stops while logging is off must not silence the next
    // one.
    qyx::log::SetGlobalLevel(qyx::log::Level::Debug);
    qyx::log::InitLogger();
    unsetenv("XDG_DATA_HOME");
  }
  nlohmann::json EnableLog() {
    std::ifstream in(dir_ / "VESK/config.json");
    return nlohmann::json::parse(in).at(qyx::config::kEnableLogKey);
  }

  qyx::testing::TempDir temp_{"qyx-logswitch"};
  fs::path dir_;
  std::shared_ptr<testsupport::CapturedLog> log_;
};

TEST_F(LogSwitchTest, DisableSilencesEverythingAndEnableBringsDebugBack) {
  platform::notify::FakeCenter center;
  auto observers = qyx::settings::AddLogSwitchObservers(center);
  ASSERT_TRUE(observers.ok());
  StderrToFile err(dir_ / "stderr.txt");

  center.deliver(qyx::settings::kLogDisable);
  QLOG_DEBUG("debug while off");
  QLOG_INFO("info while off");
  QLOG_ERROR("error while off");
  EXPECT_EQ(EnableLog(), 0);
  std::string text = err.Text();
  // The pattern spans the whole text, so a single leaked log line would fail it.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d === Handle Log disable ===\n$)")))
      << text;
  EXPECT_EQ(log_->Count("debug while off") + log_->Count("info while off") + log_->Count("error while off"), 0);

  center.deliver(qyx::settings::kLogEnable);
  QLOG_DEBUG("debug while on");
  EXPECT_EQ(EnableLog(), 6);
  EXPECT_EQ(log_->Count("debug while on"), 1);
  text = err.Text();
  EXPECT_NE(text.find("=== Handle Log enable ===\n"), std::string::npos) << text;
  EXPECT_NE(text.find("debug while on"), std::string::npos);  // the console line too
  // The text still includes the disabled phase, so this also shows that muted messages were
  // dropped rather than held back until enabling.
  EXPECT_EQ(text.find("while off"), std::string::npos);
  // The dated line never reaches the logger's sink (the log file).
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.find("Handle Log"), std::string::npos) << line;
}

TEST(LogSwitchLineTest, DatedLineForm) {
  // The expected text is in UTC: 1740067985 is 20139 whole days plus 58385 seconds, which is
  // 16:13:05.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(qyx::settings::DatedLine(1740067985, "=== Handle Log enable ==="),
            "2025/02/20 16:13:05 === Handle Log enable ===\n");
}

}  // namespace
