#include "Kit/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "Kit/Log.h"
#include "qyx/utf8.h"
#include "Kit/SysFiles.h"

extern char** environ;

namespace zidi {
namespace {

constexpr std::size_t kMaxOutputBytes = 16u << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string RepairUtf8(const std::string& bytes) {
  return qyx::ReplaceInvalidUtf8(bytes);
}

std::optional<std::string> runProcess(const std::string& path,
                                      const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds timeout) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    HW_LOG(debug, "", std::string("runProcess: ") + std::strerror(errno));
    return std::nullopt;
  }
  Fd readEnd{pipeFds[0]};
  Fd writeEnd{pipeFds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a time-out ends whatever the tool started as well.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int status = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(writeEnd.fd);
  writeEnd.fd = -1;
  if (status != 0) {
    HW_LOG(debug, "", "The file \xE2\x80\x9C" + path + "\xE2\x80\x9D couldn\xE2\x80\x99t be opened: " +
                          std::strerror(status));
    return std::nullopt;
  }

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd waiting{readEnd.fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char buffer[8192];
    ssize_t got = ::read(readEnd.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < kMaxOutputBytes) {
      output.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(got, kMaxOutputBytes - output.size())));
    }
  }
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    HW_LOG(debug, "", "runProcess: " + path + " timed out");
  }
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    // Whatever the tool left behind in its group goes too.
    ::kill(-pid, SIGKILL);
    return std::nullopt;
  }
  if (output.empty()) return std::nullopt;
  return RepairUtf8(output);
}

namespace {

// Logical processors: every cpuN folder of the topology; online: the "online" list.
std::optional<std::int64_t> logicalCount(const std::filesystem::path& root) {
  std::int64_t count = 0;
  for (const auto& name : ListFolder(UnderRoot(root, "sys/devices/system/cpu"))) {
    if (name.size() > 3 && name.rfind("cpu", 0) == 0 && ParseInteger(name.substr(3))) ++count;
  }
  if (count == 0) return std::nullopt;
  return count;
}

std::optional<std::int64_t> onlineCount(const std::filesystem::path& root) {
  auto text = ReadSysText(UnderRoot(root, "sys/devices/system/cpu/online"));
  if (!text) return std::nullopt;
  auto cpus = ParseCpuList(*text);
  if (!cpus || cpus->empty()) return std::nullopt;
  return static_cast<std::int64_t>(cpus->size());
}

// Physical cores: distinct (package, core) pairs of the processors' topology.
std::optional<std::int64_t> physicalCount(const std::filesystem::path& root) {
  std::set<std::pair<std::int64_t, std::int64_t>> cores;
  auto cpuRoot = UnderRoot(root, "sys/devices/system/cpu");
  for (const auto& name : ListFolder(cpuRoot)) {
    if (name.size() <= 3 || name.rfind("cpu", 0) != 0 || !ParseInteger(name.substr(3))) continue;
    auto package = ReadSysInteger(cpuRoot / name / "topology/physical_package_id");
    auto core = ReadSysInteger(cpuRoot / name / "topology/core_id");
    if (package && core) cores.emplace(*package, *core);
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<std::int64_t>(cores.size());
}

std::optional<std::int64_t> memorySize(const std::filesystem::path& root) {
  auto text = ReadSysFile(UnderRoot(root, "proc/meminfo"));
  if (!text) return std::nullopt;
  auto at = text->find("MemTotal:");
  if (at == std::string::npos) return std::nullopt;
  auto parts = SplitWhitespace(std::string_view(*text).substr(at + 9, 64));
  if (parts.empty()) return std::nullopt;
  auto kib = ParseInteger(parts[0]);
  if (!kib || *kib < 0 || *kib > (INT64_MAX >> 10)) return std::nullopt;
  return *kib * 1024;
}

}  // namespace

std::int64_t sysctlByName(const std::string& name, const std::filesystem::path& root) {
  using Source = std::optional<std::int64_t> (*)(const std::filesystem::path&);
  static const std::map<std::string, Source> kSources = {
      {"hw.logicalcpu", logicalCount},
      {"hw.ncpu", onlineCount},
      {"hw.physicalcpu", physicalCount},
      {"hw.memsize", memorySize},
  };
  auto source = kSources.find(name);
  if (source == kSources.end()) {
    std::printf("%s\n", std::strerror(ENOENT));
    std::fflush(stdout);
    return 0;
  }
  auto value = source->second(root);
  if (!value) {
    std::printf("%s\n", std::strerror(ENOENT));
    std::fflush(stdout);
    return 0;
  }
  return *value;
}

}  // namespace zidi
