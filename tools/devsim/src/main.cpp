// devsim: keeps a simulated world of the maker's devices and serves it over a unix socket.
//   devsim --control <socket> [--scenario file.json]
//   devsim ctl --control <socket> <json | command [key=value | key:=json]...>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "devsim/world.h"
#include "protocol.h"
#include "qyx/stop_signals.h"
#include "server.h"
#if defined(DEVSIM_HAVE_BLUEZ)
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "bluez_control.h"
#include "devsim/bluez.h"
#endif

namespace {

using devsim::protocol::json;

// What a stop signal does: end the simulator before it serves, stop the server while it serves,
// nothing once it has served.
struct StopTarget {
  std::mutex mutex;  // guards the members below
  devsim::Server* server = nullptr;
  bool served = false;
};
StopTarget g_stop;

#if defined(DEVSIM_HAVE_BLUEZ)
// The private bus of the fake BlueZ: a dbus-daemon that ends with us however we end (even
// SIGKILL), and holds none of our standard streams, so whoever waits for them is not held up.
class OwnBus {
 public:
  OwnBus() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      // The daemon ends on our SIGTERM: it must not inherit the stop signals blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::dup2(fds[1], STDOUT_FILENO);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (pid_ < 0 || ::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (const auto eol = text.find('\n'); eol != std::string::npos) {
        address_ = text.substr(0, eol);
        break;
      }
    }
    ::close(fds[0]);
  }
  ~OwnBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};
#endif

// Before the server listens a signal ends the simulator as it always would: nothing needs an
// orderly stop yet. Stop only writes to the server's wake pipe.
void OnStopSignal(int signal) {
  std::lock_guard lock(g_stop.mutex);
  if (g_stop.server) {
    g_stop.server->Stop();
  } else if (!g_stop.served) {
    qyx::StopSignals::EndAsByDefault(signal);
  }
}

void SetStopTarget(devsim::Server* server) {
  std::lock_guard lock(g_stop.mutex);
  g_stop.server = server;
  if (!server) g_stop.served = true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: devsim --control <socket> [--scenario file.json]\n"
               "       devsim ctl --control <socket> '<json>'\n"
               "       devsim ctl --control <socket> <command> [key=value | key:=json]...\n");
  return 2;
}

// A scenario is a list of devices to plug, each as the plug command takes it (optionally with
// "rules", each as the rule command takes it), or an object with that list under "devices".
qyx::Status PlugScenario(devsim::World& world, const std::string& file) {
  std::ifstream in(file);
  if (!in) return qyx::Error{"cannot read scenario " + file};
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return qyx::Error{"scenario is not JSON: " + file};
  const json& list = doc.is_object() ? doc.value("devices", json::array()) : doc;
  if (!list.is_array()) return qyx::Error{"scenario must list devices"};
  struct Entry {
    devsim::DeviceSpec layout;
    std::vector<devsim::Rule> rules;
  };
  std::vector<Entry> entries;
  for (const auto& item : list) {
    auto layout = devsim::protocol::PlugSpecFromJson(item);
    if (!layout) return qyx::Error{"scenario device: " + layout.error()};
    Entry entry{std::move(*layout), {}};
    const json rules = item.value("rules", json::array());
    if (!rules.is_array()) return qyx::Error{"scenario rules must be a list"};
    for (const auto& r : rules) {
      auto rule = devsim::protocol::RuleFromJson(r);
      if (!rule) return qyx::Error{"scenario rule: " + rule.error()};
      entry.rules.push_back(std::move(*rule));
    }
    entries.push_back(std::move(entry));
  }
  // Checked whole before anything is plugged, so a bad file plugs nothing.
  for (auto& e : entries) {
    std::string id = world.Plug(std::move(e.layout));
    for (auto& r : e.rules) (void)world.AddRule(id, std::move(r));
    std::fprintf(stderr, "devsim: plugged %s\n", id.c_str());
  }
  return {};
}

int RunDaemon(const std::string& socket, const std::string& scenario) {
  // First, so that every thread of the simulator starts with the stop signals blocked.
  const qyx::StopSignals stopSignals(qyx::StopSignals::Catch::kBlocked, OnStopSignal);
  if (!stopSignals.ok()) std::fprintf(stderr, "devsim: %s\n", stopSignals.error().c_str());
  devsim::World world;
  if (!scenario.empty()) {
    auto s = PlugScenario(world, scenario);
    if (!s) {
      std::fprintf(stderr, "devsim: %s\n", s.error().c_str());
      return 1;
    }
  }
  devsim::Server server(world, socket);
#if defined(DEVSIM_HAVE_BLUEZ)
  // Bluetooth peripherals live on a private bus of our own: a fake org.bluez there.
  OwnBus bus;
  std::unique_ptr<devsim::FakeBluez> bluez;
  std::unique_ptr<devsim::BluetoothControl> bluetooth;
  if (bus.address().empty()) {
    std::fprintf(stderr, "devsim: no Bluetooth peripherals: dbus-daemon did not start\n");
  } else if (auto fake = devsim::FakeBluez::Start(bus.address()); fake.ok()) {
    bluez = std::move(*fake);
    bluetooth = std::make_unique<devsim::BluetoothControl>(world, *bluez);
    server.SetBluetooth(bluetooth.get());
  } else {
    std::fprintf(stderr, "devsim: no Bluetooth peripherals: %s\n", fake.error().c_str());
  }
#endif
  if (auto s = server.Listen(); !s) {
    std::fprintf(stderr, "devsim: %s\n", s.error().c_str());
    return 1;
  }
  SetStopTarget(&server);
  std::signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "devsim: listening on %s\n", socket.c_str());
  server.Serve();
  SetStopTarget(nullptr);
  return 0;
}

// "plug preset=keyboard pid=6787" → {"cmd":"plug","preset":"keyboard","pid":"6787"}; numbers
// may stay text (the daemon reads both); key:=value takes raw JSON.
qyx::Result<json> BuildRequest(const std::vector<std::string>& args) {
  if (args.size() == 1 && !args[0].empty() && args[0][0] == '{') {
    json req = json::parse(args[0], nullptr, false);
    if (req.is_discarded() || !req.is_object()) return qyx::Error{"not a JSON object: " + args[0]};
    return req;
  }
  json req = {{"cmd", args[0]}};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) return qyx::Error{"expected key=value: " + a};
    if (a[eq - 1] == ':') {
      json v = json::parse(a.substr(eq + 1), nullptr, false);
      if (v.is_discarded()) return qyx::Error{"not JSON: " + a};
      req[a.substr(0, eq - 1)] = v;
    } else {
      req[a.substr(0, eq)] = a.substr(eq + 1);
    }
  }
  return req;
}

int RunCtl(const std::string& socket, const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  auto req = BuildRequest(args);
  if (!req) {
    std::fprintf(stderr, "devsim ctl: %s\n", req.error().c_str());
    return 2;
  }
  int fd = devsim::protocol::ConnectUnix(socket);
  if (fd < 0) {
    std::fprintf(stderr, "devsim ctl: cannot connect to %s\n", socket.c_str());
    return 1;
  }
  devsim::protocol::LineChannel channel(fd);
  json reply;
  bool ok = channel.Send(*req) && channel.Receive(&reply);
  ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "devsim ctl: no reply from %s\n", socket.c_str());
    return 1;
  }
  std::printf("%s\n", reply.dump().c_str());
  return reply.is_object() && reply.value("ok", false) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool ctl = !args.empty() && args[0] == "ctl";
  if (ctl) args.erase(args.begin());
  std::string socket;
  std::string scenario;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--control" && i + 1 < args.size()) {
      socket = args[++i];
    } else if (!ctl && args[i] == "--scenario" && i + 1 < args.size()) {
      scenario = args[++i];
    } else if (ctl) {
      rest.push_back(args[i]);
    } else {
      return Usage();
    }
  }
  if (socket.empty()) return Usage();
  return ctl ? RunCtl(socket, rest) : RunDaemon(socket, scenario);
}
