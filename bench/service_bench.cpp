// The real qyx-service against the real device simulator (both out of process), five devices
// plugged: how much of a core the idle service takes, and how long an SDK command takes from the
// library call to the simulated device's write (and back to the caller), and how many system
// calls a command costs in the service and in the caller (counted with strace when installed).
//
//   build/bin/vesk_service_bench [--idle-seconds N] [--commands N]
//
// Run it under dbus-run-session to give the service its session bus. Figures, not checks.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qyx/config.h"
#include "service/service.h"
#include "tests/support/devsim_control.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

namespace {

using json = nlohmann::json;
using qyx::testing::DevsimCall;
using qyx::testing::WaitFor;

constexpr const char* kKeyboard = "KB0000000001";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of all the process's threads, in seconds (schedstat counts nanoseconds; the clock
// ticks of /proc/<pid>/stat are too coarse for an idle process).
double CpuSeconds(pid_t pid) {
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(entry.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// Voluntary and involuntary context switches of each of the process's threads (by thread id and
// name): their wake-ups.
std::map<std::string, long> Wakeups(pid_t pid) {
  std::map<std::string, long> out;
  std::string line;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(entry.path() / "status");
    std::string name;
    long total = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    out[entry.path().filename().string() + " " + name] = total;
  }
  return out;
}

// Whether `tid` (a thread of `pid`), or every thread of `pid` when tid is 0, has a tracer.
bool Traced(pid_t pid, pid_t tid) {
  std::vector<std::string> tasks;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  if (tid != 0) {
    tasks.push_back(folder + "/" + std::to_string(tid));
  } else {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) tasks.push_back(entry.path().string());
  }
  for (const auto& task : tasks) {
    std::ifstream status(task + "/status");
    std::string line;
    bool traced = false;
    while (std::getline(status, line)) {
      if (line.rfind("TracerPid:", 0) == 0) traced = std::atol(line.c_str() + 10) != 0;
    }
    if (!traced) return false;
  }
  return true;
}

// The system calls strace counts while `work` runs: in every thread of `pid` (tid 0) or in the one
// thread `tid`. Nothing when strace is missing or cannot attach.
std::optional<long> CountSyscalls(const std::string& folder, pid_t pid, pid_t tid, const std::function<void()>& work) {
  const std::string table = folder + "/strace-" + std::to_string(tid != 0 ? tid : pid) + ".txt";
  std::vector<std::string> argv = {"strace", "-c", "-q", "-o", table};
  if (tid == 0) {
    argv.insert(argv.end(), {"-f", "-p", std::to_string(pid)});
  } else {
    argv.insert(argv.end(), {"-p", std::to_string(tid)});
  }
  auto tracer = qyx::testing::Process::Start(argv, std::nullopt, qyx::testing::Output::kCaptureErrors);
  if (!tracer || !WaitFor([&] { return Traced(pid, tid); }, std::chrono::seconds(10))) return std::nullopt;
  work();
  tracer->Stop();  // strace detaches on SIGTERM and writes its table
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (w.size() >= 5 && w.back() == "total") return std::atol(w[3].c_str());
  }
  return std::nullopt;
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 10;
  int commands = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--commands") == 0) commands = std::atoi(argv[i + 1]);
  }
  // The SDK library reads config.json when it is loaded, before main: the private home must be in
  // the environment from the start, so the bench runs itself again with it.
  const char* home_dir = std::getenv("VESK_SERVICE_BENCH_HOME");
  if (home_dir == nullptr) {
    std::string templ = (std::filesystem::temp_directory_path() / "vesk-service-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    ::setenv("VESK_SERVICE_BENCH_HOME", templ.c_str(), 1);
    ::setenv("HOME", templ.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (templ + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (templ + "/config").c_str(), 1);
    ::execv("/proc/self/exe", argv);
    return 1;
  }
  struct Home {
    std::string dir;
    ~Home() { std::filesystem::remove_all(dir); }
    const std::string& path() const { return dir; }
  } home{home_dir};
  const std::string socket = home.path() + "/sim.sock";
  auto devsim = qyx::testing::StartLogged({DEVSIM_BIN, "--control", socket}, {}, home.path() + "/devsim.log");
  if (!devsim || !WaitFor([&] { return DevsimCall(socket, {{"cmd", "ping"}}).value("ok", false); })) {
    std::fprintf(stderr, "devsim did not start\n");
    return 1;
  }
  auto plug = [&](const json& request) {
    if (!DevsimCall(socket, request).value("ok", false)) {
      std::fprintf(stderr, "plug failed: %s\n", request.dump().c_str());
      std::exit(1);
    }
  };
  for (const json& request : qyx::testing::FiveDevicePlugs()) plug(request);

  const std::vector<std::string> env = {"HOME=" + home.path(), "XDG_DATA_HOME=" + home.path() + "/data",
                                        "XDG_CONFIG_HOME=" + home.path() + "/config",
                                        "VESK_DEVICE_SIMULATOR=" + socket};
  auto service = qyx::testing::StartLogged({QYX_SERVICE_BIN}, env, home.path() + "/service.log");
  if (!service) return 1;
  // The SDK in this process reads the port the service publishes in the same config.json.
  if (auto init = qyx::config::InitConfig(); !init.ok()) {
    std::fprintf(stderr, "config: %s\n", init.error().c_str());
    return 1;
  }
  // (The list names one entry per product, so the announcements are counted instead.)
  auto announced = [&] {
    const std::string log = qyx::testing::ReadFile(home.path() + "/service.log");
    size_t count = 0;
    for (size_t at = 0; (at = log.find("Post notification com.vesk.qyx.event.device.connected", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  };
  if (!WaitFor([&] { return announced() == 5 && !vesk::service::fetchDeviceList().empty(); },
               std::chrono::seconds(30))) {
    for (const auto& d : vesk::service::fetchDeviceList()) std::fprintf(stderr, "listed %s %s\n", d.SerialNumber.c_str(), d.DeviceType.c_str());
    std::fprintf(stderr, "the service did not list five devices at %s: %zu\n%s\n",
                 vesk::service::getBaseURL().c_str(), vesk::service::fetchDeviceList().size(),
                 qyx::testing::ReadFile(home.path() + "/service.log").c_str());
    return 1;
  }
  // Arrivals settle and their first queries end before the idle time starts.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const pid_t pid = service->pid();
  const double cpu0 = CpuSeconds(pid);
  const auto wake0 = Wakeups(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds(pid) - cpu0;
  long wakes = 0;
  std::string busiest;
  for (const auto& [thread, count] : Wakeups(pid)) {
    const long woke = count - (wake0.count(thread) != 0 ? wake0.at(thread) : 0);
    wakes += woke;
    if (woke / wall >= 1.0) busiest += "  thread " + thread + ": " + std::to_string(woke / wall) + "/s\n";
  }
  std::printf("idle, five devices: %.3f %% of a core (%.1f ms CPU in %.1f s), %.1f wake-ups/s\n%s",
              100.0 * cpu / wall, cpu * 1e3, wall, wakes / wall, busiest.c_str());

  auto command_number = [](int i) {
    vesk::service::Bytes command(64, 0);
    command[0] = 0x51;
    command[1] = 0x20;
    command[2] = static_cast<uint8_t>(i >> 8);
    command[3] = static_cast<uint8_t>(i);
    return command;
  };
  // System calls a command costs, on each side (strace slows both down, so this runs apart from the
  // timing below): the service's threads, and the calling thread of the SDK.
  constexpr int kCountedCommands = 200;
  auto counted_commands = [&] {
    for (int i = 0; i < kCountedCommands; ++i) {
      if (!vesk::service::SendCommand("6787", kKeyboard, command_number(i))) std::fprintf(stderr, "command %d failed\n", i);
    }
  };
  (void)vesk::service::SendCommand("6787", kKeyboard, command_number(0));  // the thread's connection is made
  const auto in_service = CountSyscalls(home.path(), pid, 0, counted_commands);
  const auto in_caller = CountSyscalls(home.path(), ::getpid(), static_cast<pid_t>(::gettid()), counted_commands);
  if (in_service && in_caller) {
    std::printf("SDK command, system calls: %.1f in the service, %.1f in the calling thread (strace, %d commands)\n",
                static_cast<double>(*in_service) / kCountedCommands, static_cast<double>(*in_caller) / kCountedCommands,
                kCountedCommands);
  } else {
    std::printf("SDK command, system calls: not counted (strace missing or refused)\n");
  }

  // SDK commands: each carries its number in bytes 2-3, so its write is found in the log.
  DevsimCall(socket, {{"cmd", "clear_writes"}});
  std::map<std::string, int64_t> started;
  std::vector<double> round_trip;
  round_trip.reserve(static_cast<size_t>(commands));
  for (int i = 0; i < commands; ++i) {
    const vesk::service::Bytes command = command_number(i);
    char key[16];
    std::snprintf(key, sizeof key, "5120%02x%02x", command[2], command[3]);
    const int64_t begin = NowNs();
    started[key] = begin;
    auto reply = vesk::service::SendCommand("6787", kKeyboard, command);
    round_trip.push_back((NowNs() - begin) / 1e3);
    if (!reply) {
      std::fprintf(stderr, "command %d failed\n", i);
      return 1;
    }
  }
  std::vector<double> to_write;
  const json writes = DevsimCall(socket, {{"cmd", "writes"}}).value("writes", json::array());
  for (const auto& w : writes) {
    const std::string data = w.value("data", std::string());
    // The write log may keep the report id in front.
    for (const std::string& prefix : {data.substr(0, 8), data.size() >= 10 ? data.substr(2, 8) : std::string()}) {
      auto it = started.find(prefix);
      if (it == started.end()) continue;
      to_write.push_back((w.value("t_ns", int64_t{0}) - it->second) / 1e3);
      started.erase(it);
      break;
    }
  }
  std::printf("SDK command, library call to the device's write: p50 %.1f us, p99 %.1f us (%zu of %d matched)\n",
              Percentile(to_write, 0.5), Percentile(to_write, 0.99), to_write.size(), commands);
  std::printf("SDK command, library call to its answer:        p50 %.1f us, p99 %.1f us\n",
              Percentile(round_trip, 0.5), Percentile(round_trip, 0.99));
  return 0;
}
