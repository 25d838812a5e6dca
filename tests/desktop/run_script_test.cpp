// scripts/run.sh as a newcomer without a display runs it: from a copy of the checkout (its build
// folders linked to this tree's), with HOME and TMPDIR pointing at empty temporary folders. The
// demo comes up with the simulated devices listed, Ctrl-C stops it, and afterwards no program of
// its process group runs and nothing was written outside the checkout.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#ifdef QYX_DOCS_SCREENS
#include <QColor>
#include <QImage>
#endif

#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qyx::testing::ReadFile;

// Every file and folder under `dir`, as paths relative to it.
std::vector<std::string> Contents(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(fs::relative(it->path(), dir).string());
  }
  return found;
}

bool GroupHasProcesses(pid_t group) { return kill(-group, 0) == 0 || errno != ESRCH; }

// A copy of the checkout: the scripts copied, the built programs and the framework stand-in
// linked, so the demo's own folder (build/run) is the copy's.
fs::path MakeCheckout(const fs::path& root) {
  const fs::path checkout = root / "checkout";
  fs::create_directories(checkout / "scripts");
  for (const auto& entry : fs::directory_iterator(QYX_SOURCE_DIR "/scripts")) {
    fs::copy(entry.path(), checkout / "scripts" / entry.path().filename());
  }
  fs::create_directories(checkout / "build");
  fs::create_directory_symlink(QYX_BUILD_DIR "/bin", checkout / "build/bin");
  fs::create_directory_symlink(QYX_BUILD_DIR "/lib", checkout / "build/lib");
  fs::create_directories(checkout / "tools");
  fs::create_directory_symlink(QYX_SOURCE_DIR "/tools/web-framework", checkout / "tools/web-framework");
  return checkout;
}

// This process's environment without a display, a session bus or XDG folders; HOME and TMPDIR
// in the temporary folder.
std::vector<std::string> NewcomerEnvironment(const fs::path& home, const fs::path& tmp) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    const std::string name = var.substr(0, var.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "HOME" ||
        name == "TMPDIR" || name == "XAUTHORITY" || name.rfind("XDG_", 0) == 0 || name == "VESK_DEVICE_SIMULATOR") {
      continue;
    }
    env.push_back(var);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("TMPDIR=" + tmp.string());
  env.push_back("QYX_SETUP_DONE=1");
  return env;
}

// Whether `name` has an owner on the bus at `address` (gdbus answers "(true,)").
#ifdef QYX_DOCS_SCREENS
// How many colours the picture holds, counting up to `enough`.
int Colours(const QImage& image, int enough) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      seen.insert(image.pixel(x, y));
      if (static_cast<int>(seen.size()) >= enough) return enough;
    }
  }
  return static_cast<int>(seen.size());
}

// The screenshots the demo wrote are those the README shows, as far as a test can tell: each
// has the committed picture's size, and neither is blank.
void ExpectScreenshotsLikeTheReadme(const fs::path& written) {
  for (const char* name : {QYX_DOCS_SCREENS}) {
    SCOPED_TRACE(name);
    const QImage committed(QString::fromStdString(QYX_SOURCE_DIR "/docs/" + std::string(name)));
    const QImage fresh(QString::fromStdString((written / name).string()));
    ASSERT_FALSE(committed.isNull());
    ASSERT_FALSE(fresh.isNull()) << "not written: " << (written / name);
    EXPECT_EQ(fresh.size(), committed.size());
    EXPECT_GE(Colours(committed, 16), 16) << "the committed picture is (nearly) blank";
    EXPECT_GE(Colours(fresh, 16), 16) << "the written picture is (nearly) blank";
  }
}
#endif

// The pid of the process owning `name` on the bus at `address` (0: none).
[[maybe_unused]] pid_t NameOwnerPid(const std::string& address, const std::string& name) {
  const auto answer = qyx::testing::RunProcess(
      {"gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
      std::nullopt, true, std::chrono::seconds(10));
  const auto at = answer.out.find("uint32 ");
  return answer.exit_code == 0 && at != std::string::npos ? std::stoi(answer.out.substr(at + 7)) : 0;
}

TEST(RunScriptTest, WithoutADisplayTheDemoComesUpAndCtrlCLeavesNothingBehind) {
  qyx::testing::TempDir root("run-script");
  const fs::path checkout = MakeCheckout(root.path());
  const fs::path home = fs::path(root.path()) / "home";
  const fs::path tmp = fs::path(root.path()) / "tmp";
  fs::create_directories(home);
  fs::create_directories(tmp);

  auto run = qyx::testing::Process::Start({"bash", (checkout / "scripts/run.sh").string(), "--no-build"},
                                          NewcomerEnvironment(home, tmp), qyx::testing::Output::kCaptureWithErrors);
  ASSERT_TRUE(run);
  std::string output;
  pid_t group = 0;
  // Should run.sh itself fail, the demo's group goes with the test.
  struct GroupGuard {
    pid_t& group;
    ~GroupGuard() {
      if (group > 1) kill(-group, SIGKILL);
    }
  } guard{group};
  std::string bus;
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    const auto line = run->ReadLine(std::chrono::seconds(5));
    if (!line) {
      if (run->Wait(std::chrono::milliseconds(0))) break;
      continue;
    }
    output += *line + "\n";
    std::smatch m;
    if (std::regex_search(*line, m, std::regex(R"(process group (\d+))"))) group = std::stoi(m[1]);
    if (std::regex_search(*line, m, std::regex(R"(^  session bus +(\S+)$)"))) bus = m[1];
    ready = line->rfind("ready: ", 0) == 0;
  }
  ASSERT_TRUE(ready) << output;
  ASSERT_GT(group, 1) << output;
  EXPECT_NE(group, run->pid());  // the programs' group is not the one a terminal's Ctrl-C reaches
  EXPECT_TRUE(GroupHasProcesses(group));

  // The device service of the demo lists a device of every model plugged.
  const fs::path data = checkout / "build/run/home/data";
  const json config = json::parse(ReadFile((data / "VESK/config.json").string()), nullptr, false);
  ASSERT_TRUE(config.is_object()) << ReadFile((data / "VESK/config.json").string());
  const int port = config.value("port", 0);
  httplib::Client client("127.0.0.1", port);
  const auto list = client.Get("/device/list");
  ASSERT_TRUE(list) << "no answer on port " << port;
  std::set<int> pids;
  for (const auto& device : json::parse(list->body)) pids.insert(device.value("pid", 0));
  EXPECT_TRUE(pids.count(6787)) << list->body;
  EXPECT_TRUE(pids.count(6977) || pids.count(6978)) << list->body;
  EXPECT_TRUE(pids.count(6802) || pids.count(6804)) << list->body;
  // The framework stand-in answers on the port config.json gives it.
  const std::string framework_port =
      config.value("hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport", std::string());
  ASSERT_FALSE(framework_port.empty()) << config.dump();
  httplib::Client framework("127.0.0.1", std::stoi(framework_port));
  const auto page = framework.Get("/alerts");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  ASSERT_FALSE(bus.empty()) << output;
  // Both applications own their names; the UI host, started detached, may live outside the group.
  std::vector<pid_t> applications;
#ifdef QYX_HAVE_DESKTOP_APPS
  for (const char* name : {"com.vesk.fdgearmac", "com.vesk.fdgearmac.ui"}) {
    const pid_t owner = NameOwnerPid(bus, name);
    EXPECT_GT(owner, 0) << name << " has no owner\n" << output;
    if (owner > 0) applications.push_back(owner);
  }
#endif
#ifdef QYX_DOCS_SCREENS
  ExpectScreenshotsLikeTheReadme(checkout / "build/screens");
#endif

  // Ctrl-C: the terminal signals run.sh's own group.
  ASSERT_EQ(kill(-run->pid(), SIGINT), 0);
  const auto status = run->Wait(std::chrono::seconds(60));
  output += run->ReadAll(std::chrono::seconds(1));
  ASSERT_TRUE(status) << output;
  EXPECT_EQ(*status, 0) << output;
  EXPECT_NE(output.find("Stopped."), std::string::npos) << output;
  EXPECT_FALSE(GroupHasProcesses(group));
  for (const pid_t pid : applications) EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " still runs";
  EXPECT_FALSE(client.Get("/device/list")) << "the device service still answers";

  // Nothing outside the checkout: the home and the temporary folder it was given stay empty.
  EXPECT_EQ(Contents(home), std::vector<std::string>{});
  EXPECT_EQ(Contents(tmp), std::vector<std::string>{});
}

}  // namespace
