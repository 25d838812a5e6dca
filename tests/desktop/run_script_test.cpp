// scripts/run.sh as a newcomer without a display runs it: from a copy of the checkout (its build
// folders linked to this tree's), with HOME and TMPDIR pointing at empty temporary folders, in a
// private network namespace where another program already answers on the service's first port.
// The demo comes up with the simulated devices listed on the port its own service bound, the
// framework stand-in reports their batteries to the tray application (also after the tray
// application started it again), every program has its log, Ctrl-C under load stops them all
// (also a UI host that the tray application started outside the demo's group), and nothing was
// written outside the checkout.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef QYX_DOCS_SCREENS
#include <QColor>
#include <QImage>
#endif

#include "tests/support/listens_on.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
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

// Whether the process runs: it exists and has not ended (a zombie waits only for its parent).
bool Runs(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(") ");
  return end != std::string::npos && stat.compare(end + 2, 1, "Z") != 0;
}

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

// A server of another program on the service's first port (1450) that answers /device/list with
// the demo's models, as a service of an older demo or another user could.
constexpr const char* kForeignServer = R"(
import http.server, json, signal, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps([{"pid": 6787}, {"pid": 6977}, {"pid": 6802}]).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
# Started in the background by a shell, it would ignore Ctrl-C: it ends with the demo's terminal.
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGALRM):
    signal.signal(s, lambda *a: sys.exit(0))
signal.alarm(900)
http.server.HTTPServer(("127.0.0.1", 1450), Handler).serve_forever()
)";

// Whether this process can make a private network namespace (root, or a kernel that lets users).
bool PrivateNetworkWorks() {
  return qyx::testing::RunProcess({"unshare", "-n", "ip", "link", "set", "lo", "up"}, std::nullopt, true,
                                  std::chrono::seconds(20))
             .exit_code == 0;
}

// The demo's programs talk on the loopback and an abstract-socket bus of their own network
// namespace: commands reach them from there.
class Demo {
 public:
  void Enter(pid_t pid) { net_ = "/proc/" + std::to_string(pid) + "/ns/net"; }

  qyx::testing::ProcessResult Run(std::vector<std::string> argv) const {
    if (!net_.empty()) argv.insert(argv.begin(), {"nsenter", "--net=" + net_, "--"});
    return qyx::testing::RunProcess(argv, std::nullopt, false, std::chrono::seconds(20));
  }
  // The body of a loopback GET (a POST with `body`); nothing without an answer or a status 200.
  std::optional<std::string> Http(int port, const std::string& route,
                                  const std::optional<std::string>& body = std::nullopt) const {
    std::vector<std::string> argv{"curl", "-sf", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + route};
    if (body) argv.insert(argv.end(), {"-X", "POST", "--data-binary", *body});
    auto r = Run(argv);
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
  }
  // The pid of the process owning `name` on the bus at `address` (0: none).
  pid_t NameOwnerPid(const std::string& address, const std::string& name) const {
    const auto answer = Run({"gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
    const auto at = answer.out.find("uint32 ");
    return answer.exit_code == 0 && at != std::string::npos ? std::stoi(answer.out.substr(at + 7)) : 0;
  }
  bool Call(const std::string& address, const std::string& dest, const std::string& path, const std::string& method,
            const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"gdbus", "call", "--address", address, "--dest", dest, "--object-path", path,
                                  "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv).exit_code == 0;
  }

 private:
  std::string net_;
};

// Field `n` of /proc/<pid>/stat counted after the command's name (3: the process group).
[[maybe_unused]] std::string StatField(pid_t pid, int n) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(") ");
  if (end == std::string::npos) return "";
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  for (int i = 0; i < n && fields >> field; ++i) {
  }
  return field;
}

// How often the tray application's output says it took a battery state for `pid`.
[[maybe_unused]] size_t PowerUpdates(const fs::path& log, int pid) {
  const std::string text = ReadFile(log.string());
  // The line ends there, or goes on with the count of updates held back since the last one.
  const std::string needle = "Update deivce power data where pid is " + std::to_string(pid);
  size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    const auto end = at + needle.size();
    count += end < text.size() && (text[end] == '\n' || text.compare(end, 2, " (") == 0);
  }
  return count;
}

TEST(RunScriptTest, WithoutADisplayTheDemoComesUpAndCtrlCLeavesNothingBehind) {
  qyx::testing::TempDir root("run-script");
  const fs::path checkout = MakeCheckout(root.path());
  const fs::path home = fs::path(root.path()) / "home";
  const fs::path tmp = fs::path(root.path()) / "tmp";
  fs::create_directories(home);
  fs::create_directories(tmp);

  // In a private network namespace another program answers on 1450 before the demo starts, and
  // the demo's config.json still names 1450, as an earlier run of the demo left it.
  const bool private_net = PrivateNetworkWorks();
  fs::create_directories(checkout / "build/run/home/data/VESK");
  std::ofstream(checkout / "build/run/home/data/VESK/config.json") << R"({"port": 1450})";
  std::vector<std::string> argv{"bash", (checkout / "scripts/run.sh").string(), "--no-build"};
  if (private_net) {
    const std::string wrapper =
        "ip link set lo up || exit 1\n"
        "python3 -c \"$1\" &\n"
        "for _ in $(seq 200); do curl -sf http://127.0.0.1:1450/ >/dev/null && break; sleep 0.05; done\n"
        "shift\n"
        "exec \"$@\"\n";
    argv.insert(argv.begin(), {"unshare", "-n", "bash", "-c", wrapper, "wrapper", kForeignServer});
  }
  auto run = qyx::testing::Process::Start(argv, NewcomerEnvironment(home, tmp), qyx::testing::Output::kCaptureWithErrors);
  ASSERT_TRUE(run);
  Demo demo;
  if (private_net) demo.Enter(run->pid());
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
  std::map<std::string, pid_t> listed;  // the programs the terminal lists, by name
  int ready_port = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (ready_port == 0 && std::chrono::steady_clock::now() < deadline) {
    const auto line = run->ReadLine(std::chrono::seconds(5));
    if (!line) {
      if (run->Wait(std::chrono::milliseconds(0))) break;
      continue;
    }
    output += *line + "\n";
    std::smatch m;
    if (std::regex_search(*line, m, std::regex(R"(process group (\d+))"))) group = std::stoi(m[1]);
    if (std::regex_search(*line, m, std::regex(R"(^  session bus +(\S+)$)"))) bus = m[1];
    if (std::regex_search(*line, m, std::regex(R"(^  (\S+) +pid (\d+) +(\S+\.log)$)"))) {
      listed[m[1]] = std::stoi(m[2]);
      EXPECT_EQ(m[3].str(), (checkout / "build/run" / (m[1].str() + ".log")).string());
    }
    if (std::regex_search(*line, m, std::regex(R"(^ready: .* on 127\.0\.0\.1:(\d+)\.)"))) ready_port = std::stoi(m[1]);
  }
  ASSERT_NE(ready_port, 0) << output;
  ASSERT_GT(group, 1) << output;
  EXPECT_NE(group, run->pid());  // the programs' group is not the one a terminal's Ctrl-C reaches
  EXPECT_TRUE(GroupHasProcesses(group));
  EXPECT_NE(output.find("five simulated devices (three models)"), std::string::npos) << output;

  // The port named is the one the demo's own service bound (config.json's last word), never the
  // other program's; no line names another.
  const fs::path data = checkout / "build/run/home/data";
  const json config = json::parse(ReadFile((data / "VESK/config.json").string()), nullptr, false);
  ASSERT_TRUE(config.is_object()) << ReadFile((data / "VESK/config.json").string());
  const int port = config.value("port", 0);
  ASSERT_GT(port, 0) << config.dump();
  EXPECT_EQ(ready_port, port) << output;
  const std::string main = listed.count("ferrodock-zidi") ? "ferrodock-zidi" : "qyx-service";
  ASSERT_TRUE(listed.count(main)) << output;
  EXPECT_TRUE(qyx::testing::ListensOn(listed[main], port)) << "the demo's " << main << " does not listen on " << port;
  if (private_net) {
    EXPECT_NE(port, 1450) << output;
    EXPECT_EQ(output.find("127.0.0.1:1450"), std::string::npos) << output;
  }

  // The device service of the demo lists a device of every model plugged.
  const auto list = demo.Http(port, "/device/list");
  ASSERT_TRUE(list) << "no answer on port " << port;
  std::set<int> pids;
  for (const auto& device : json::parse(*list)) pids.insert(device.value("pid", 0));
  EXPECT_TRUE(pids.count(6787)) << *list;
  EXPECT_TRUE(pids.count(6977) || pids.count(6978)) << *list;
  EXPECT_TRUE(pids.count(6802) || pids.count(6804)) << *list;
  // The framework stand-in answers on the port config.json gives it, with its libraries.
  const std::string framework_text =
      config.value("hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport", std::string());
  ASSERT_FALSE(framework_text.empty()) << config.dump();
  const int framework_port = std::stoi(framework_text);
  EXPECT_TRUE(demo.Http(framework_port, "/alerts"));
  EXPECT_TRUE(demo.Http(framework_port, "/sdk/keyboard", "<root/>")) << "the framework has no keyboard library";

  // Each listed device's battery, as the simulated device reports it, reaches the framework.
  const std::map<int, int> levels{{6787, 100}, {6977, 76}, {6978, 64}, {6802, 18}, {6804, 42}};
  auto batteries = [&] {
    const auto text = demo.Http(framework_port, "/powers");
    return text ? json::parse(*text, nullptr, false) : json();
  };
  ASSERT_TRUE(qyx::testing::WaitFor(
      [&] {
        const json known = batteries();
        if (!known.is_object()) return false;
        return std::all_of(pids.begin(), pids.end(), [&](int pid) { return known.contains(std::to_string(pid)); });
      },
      std::chrono::seconds(30)))
      << batteries().dump();
  for (int pid : pids) {
    EXPECT_EQ(batteries()[std::to_string(pid)].value("power", -1), levels.at(pid)) << pid;
  }

  ASSERT_FALSE(bus.empty()) << output;
#ifdef QYX_HAVE_DESKTOP_APPS
  const fs::path tray_log = checkout / "build/run/ferrodock-zidi.log";
  // The tray application took them (the battery window's rows).
  for (int pid : pids) {
    EXPECT_TRUE(qyx::testing::WaitFor([&] { return PowerUpdates(tray_log, pid) > 0; }, std::chrono::seconds(20)))
        << "no battery for " << pid;
  }
  // The UI host is the demo's, with its log, and owns its name.
  ASSERT_TRUE(listed.count("fduiservice")) << output;
  const pid_t ui = demo.NameOwnerPid(bus, "com.vesk.fdgearmac.ui");
  EXPECT_EQ(ui, listed["fduiservice"]) << output;
  EXPECT_GT(fs::file_size(checkout / "build/run/fduiservice.log"), 0u);
  EXPECT_GT(demo.NameOwnerPid(bus, "com.vesk.fdgearmac"), 0);

  // The framework ends: the tray application starts it again through build/bin/vesk_framework,
  // and that one has the libraries and reports the batteries too.
  const pid_t framework = listed["web-framework"];
  ASSERT_GT(framework, 0) << output;
  std::map<int, size_t> before;
  for (int pid : pids) before[pid] = PowerUpdates(tray_log, pid);
  ASSERT_EQ(kill(framework, SIGKILL), 0);
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return !Runs(framework); }, std::chrono::seconds(10)));
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return demo.Http(framework_port, "/alerts").has_value(); },
                                    std::chrono::seconds(60)))
      << "the framework was not started again";
  EXPECT_TRUE(demo.Http(framework_port, "/sdk/keyboard", "<root/>")) << "the relaunched framework has no keyboard library";
  EXPECT_TRUE(demo.Http(framework_port, "/sdk/mouse", "<root/>")) << "the relaunched framework has no mouse library";
  for (int pid : pids) {
    EXPECT_TRUE(qyx::testing::WaitFor([&] { return PowerUpdates(tray_log, pid) > before[pid]; }, std::chrono::seconds(30)))
        << "no battery for " << pid << " from the relaunched framework";
  }
  pid_t relaunched = 0;
  {
    std::ifstream record(checkout / "build/run/runtime/vesk/framework.pid");
    record >> relaunched;
  }
  EXPECT_GT(relaunched, 0);

  // The UI host quits and is opened again from the tray application, which starts it detached,
  // outside the demo's group.
  ASSERT_TRUE(demo.Call(bus, "com.vesk.fdgearmac.ui", "/com/vesk/fdgearmac/ui",
                        "org.freedesktop.Application.ActivateAction", {"quit", "[]", "{}"}));
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return !Runs(ui); }, std::chrono::seconds(20)));
  ASSERT_TRUE(demo.Call(bus, "com.vesk.fdgearmac", "/com/vesk/fdgearmac", "org.freedesktop.Application.Activate", {"{}"}));
  pid_t reopened = 0;
  ASSERT_TRUE(qyx::testing::WaitFor(
      [&] {
        reopened = demo.NameOwnerPid(bus, "com.vesk.fdgearmac.ui");
        return reopened > 0;
      },
      std::chrono::seconds(60)));
  EXPECT_NE(StatField(reopened, 3), std::to_string(group)) << "the reopened UI host is in the demo's group";
#endif
#ifdef QYX_DOCS_SCREENS
  ExpectScreenshotsLikeTheReadme(checkout / "build/screens");
#endif

  // Ctrl-C under load (up to four busy processes): the terminal signals run.sh's own group.
  std::vector<std::optional<qyx::testing::Process>> load;
  for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 2u, 4u); ++i) {
    load.push_back(qyx::testing::Process::Start({"sh", "-c", "while :; do :; done"}));
  }
  ASSERT_EQ(kill(-run->pid(), SIGINT), 0);
  const auto status = run->Wait(std::chrono::seconds(120));
  load.clear();
  output += run->ReadAll(std::chrono::seconds(1));
  ASSERT_TRUE(status) << output;
  EXPECT_EQ(*status, 0) << output;
  EXPECT_NE(output.find("Stopped."), std::string::npos) << output;
  EXPECT_FALSE(GroupHasProcesses(group));
  for (const auto& [name, pid] : listed) EXPECT_FALSE(Runs(pid)) << name << " (pid " << pid << ") still runs";
#ifdef QYX_HAVE_DESKTOP_APPS
  EXPECT_FALSE(Runs(reopened)) << "the reopened UI host (pid " << reopened << ") still runs";
  EXPECT_FALSE(GroupHasProcesses(reopened)) << "the reopened UI host's helpers still run";
  if (relaunched > 0) {
    EXPECT_FALSE(Runs(relaunched)) << "the relaunched framework (pid " << relaunched << ") still runs";
  }
#endif
  EXPECT_FALSE(demo.Http(port, "/device/list")) << "the device service still answers";

  // Nothing outside the checkout: the home and the temporary folder it was given stay empty.
  EXPECT_EQ(Contents(home), std::vector<std::string>{});
  EXPECT_EQ(Contents(tmp), std::vector<std::string>{});

  if (!private_net) QYX_SKIP_OR_FAIL("no private network namespace (unshare -n): the foreign server on 1450 was not tried");
}

}  // namespace
