/*
 * Runs a dbus-daemon child for the lifetime of one object. Start() spawns it with standard output
 * on a pipe, reads the address from there, and only then changes the environment variable. The
 * destructor puts the variable back and ends the child. The variable belongs to the whole process,
 * so overlapping instances must be destroyed in reverse order of creation, as each restores the
 * value it found.
 */
#include "platform/notify/testing/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform::notify {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);

// Asks with SIGTERM, polls until kStopTimeout, then forces the exit with SIGKILL. Each path also
// reaps the child, so no zombie stays behind.
void StopDaemon(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is no child left to wait for.
    if (done == pid || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads the first line the daemon prints (its address), giving up at the deadline.
qyx::Result<std::string> ReadAddress(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // Collects the pieces, since one read may return only part of the line.
  std::string text;
  for (;;) {
    if (auto newline = text.find('\n'); newline != std::string::npos) {
      text.resize(newline);
      if (text.empty()) return qyx::Error{"dbus-daemon printed an empty address"};
      return text;
    }
    // Recomputed on each pass so that partial output or signals cannot extend the limit: 3 s in,
    // poll() gets about 7000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return qyx::Error{"dbus-daemon did not print its address in time"};
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout loops back to the deadline check, which returns the error.
    if (ready <= 0) continue;
    char buf[512];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file, seen once no write end is open; Start() closes its own copy before
    // reading for this reason.
    if (got <= 0) return qyx::Error{"dbus-daemon ended before printing its address"};
    text.append(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace

qyx::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return qyx::Error{std::string("pipe: ") + std::strerror(errno)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto standard output clears close-on-exec there; the pipe's own ends still close.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  char arg0[] = "dbus-daemon";
  char arg1[] = "--session";
  char arg2[] = "--nofork";
  char arg3[] = "--nopidfile";
  char arg4[] = "--print-address";
  char* argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(pipeFds[0]);
    return qyx::Error{std::string("cannot start dbus-daemon: ") + std::strerror(rc)};
  }
  auto address = ReadAddress(pipeFds[0]);
  ::close(pipeFds[0]);
  if (!address) {
    StopDaemon(pid);
    return qyx::Error{address.error()};
  }
  // Empty when the variable was unset, which the destructor answers with unsetenv. A failed start
  // returns before this point and leaves the environment untouched.
  std::optional<std::string> previous;
  if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous = value;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  return std::unique_ptr<PrivateBus>(new PrivateBus(pid, std::move(*address), std::move(previous)));
}

PrivateBus::~PrivateBus() {
  if (previousAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  StopDaemon(pid_);
}

}  // namespace platform::notify
