#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/notify/testing/private_bus.h"
#include "platform/permissions/permission_probe.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace platform::permissions {
namespace {

using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::WriteFile;

// A fixture /sys and /dev with readable/writable answers chosen by the test.
class PermissionProbeTest : public ::testing::Test {
 protected:
  PermissionProbe probe() {
    PermissionProbe::Environment env;
    env.sysRoot = dir_.path() + "/sys";
    env.devRoot = dir_.path() + "/dev";
    env.bluez = [this] { return bluez_; };
    env.xtestDisplay = [this] { return xtest_; };
    env.readable = [this](const std::string& path) { return readable_.count(path) > 0; };
    env.writable = [this](const std::string& path) { return writable_.count(path) > 0; };
    return PermissionProbe(env);
  }
  void rfkill(const std::string& name, const std::string& type, bool soft, bool hard) {
    const std::string base = dir_.path() + "/sys/class/rfkill/" + name;
    WriteFile(base + "/type", type + "\n");
    WriteFile(base + "/soft", soft ? "1\n" : "0\n");
    WriteFile(base + "/hard", hard ? "1\n" : "0\n");
  }
  // A hidraw node with its parent's HID_ID; `node` creates /dev/<name>.
  std::string hidraw(const std::string& name, const std::string& hidId, bool node = true) {
    WriteFile(dir_.path() + "/sys/class/hidraw/" + name + "/device/uevent",
              "DRIVER=hid-generic\nHID_ID=" + hidId + "\nHID_NAME=x\n");
    const std::string path = dir_.path() + "/dev/" + name;
    if (node) WriteFile(path, "");
    return path;
  }

  TempDir dir_;
  PermissionProbe::BluezAnswer bluez_ = PermissionProbe::BluezAnswer::allowed;
  bool xtest_ = false;
  std::set<std::string> readable_;
  std::set<std::string> writable_;
};

// Bluetooth is a permission, not the adapter's state: an adapter that is switched off (soft or
// hard rfkill block) or absent still counts as granted, so the gate opens; only BlueZ refusing
// this user takes the permission away.
TEST_F(PermissionProbeTest, BluetoothIsGrantedUnlessBluezRefusesThisUser) {
  struct Switch {
    const char* name;
    const char* type;
    bool soft;
    bool hard;
  };
  struct Case {
    const char* what;
    std::vector<Switch> switches;
  };
  const std::vector<Case> cases = {
      {"no rfkill entry, no adapter", {}},
      {"adapter on", {{"rfkill0", "bluetooth", false, false}}},
      {"adapter soft blocked", {{"rfkill0", "bluetooth", true, false}}},
      {"adapter hard blocked", {{"rfkill0", "bluetooth", false, true}}},
      {"adapter soft and hard blocked", {{"rfkill0", "bluetooth", true, true}}},
      {"every adapter blocked",
       {{"rfkill0", "bluetooth", true, false}, {"rfkill1", "bluetooth", false, true}, {"rfkill2", "wlan", true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path() + "/sys/class/rfkill");
    for (const auto& s : c.switches) rfkill(s.name, s.type, s.soft, s.hard);
    xtest_ = true;
    hidraw("hidraw0", "0003:00000B05:00001A83");
    readable_ = {dir_.path() + "/dev/hidraw0"};

    bluez_ = PermissionProbe::BluezAnswer::allowed;
    EXPECT_TRUE(probe().bluetoothAllowed());
    EXPECT_EQ(probe().check(), Granted::all);

    bluez_ = PermissionProbe::BluezAnswer::denied;
    EXPECT_FALSE(probe().bluetoothAllowed());
    EXPECT_EQ(probe().check(), Granted::none);
  }
}

TEST_F(PermissionProbeTest, ListenNeedsEveryExistingMakerNodeReadable) {
  EXPECT_TRUE(probe().listenEventGranted()) << "no node at all";
  const std::string other = hidraw("hidraw0", "0003:0000046D:0000C52B");
  EXPECT_TRUE(probe().listenEventGranted()) << "another maker's node does not count";
  hidraw("hidraw1", "0003:00000B05:00001A83", /*node=*/false);
  EXPECT_TRUE(probe().listenEventGranted()) << "a node without its /dev entry does not count";
  const std::string a = hidraw("hidraw2", "0003:00000B05:00001A83");
  const std::string b = hidraw("hidraw3", "0005:00000b05:00001A92");
  EXPECT_FALSE(probe().listenEventGranted());
  readable_ = {a};
  EXPECT_FALSE(probe().listenEventGranted());
  EXPECT_EQ(probe().check(), Granted::bluetooth);
  readable_ = {a, b};
  EXPECT_TRUE(probe().listenEventGranted());
  (void)other;
}

TEST_F(PermissionProbeTest, PostNeedsXTestOrAWritableUinput) {
  EXPECT_FALSE(probe().postEventGranted());
  EXPECT_EQ(probe().check(), Granted::bluetoothAndListenEvent);
  xtest_ = true;
  EXPECT_TRUE(probe().postEventGranted());
  EXPECT_EQ(probe().check(), Granted::all);
  xtest_ = false;
  writable_ = {dir_.path() + "/dev/uinput"};
  EXPECT_TRUE(probe().postEventGranted());
}

TEST_F(PermissionProbeTest, CheckStopsAtTheFirstMissingPermission) {
  bool askedListen = false;
  PermissionProbe::Environment env;
  env.sysRoot = dir_.path() + "/sys";
  env.devRoot = dir_.path() + "/dev";
  env.bluez = [] { return PermissionProbe::BluezAnswer::denied; };
  env.xtestDisplay = [&] {
    askedListen = true;
    return true;
  };
  env.readable = [&](const std::string&) {
    askedListen = true;
    return true;
  };
  hidraw("hidraw0", "0003:00000B05:00001A83");
  EXPECT_EQ(PermissionProbe(env).check(), Granted::none);
  EXPECT_FALSE(askedListen);
}

TEST(RealProbe, NoDisplayMeansNoXTest) {
  ScopedEnv display("DISPLAY", std::nullopt);
  EXPECT_FALSE(PermissionProbe::Environment{}.xtestDisplay());
  ScopedEnv bogus("DISPLAY", ":987");
  EXPECT_FALSE(PermissionProbe::Environment{}.xtestDisplay());
}

// An X server that accepts the connection, completes the set-up and goes away: the client's next
// request meets an I/O error. Listens on the abstract socket of display :N (Linux clients try it
// first), so nothing is written to /tmp/.X11-unix. It serves from a child process in its own
// process group, so that this process stays single-threaded for its own fork.
class DyingXServer {
 public:
  DyingXServer() {
    int listener = -1;
    for (int n = 7000 + ::getpid() % 1000; n < 9000 && display_.empty(); ++n) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0) {
        listener = fd;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
    if (listener < 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      Serve(listener);
      _exit(0);
    }
    ::close(listener);
    if (pid_ < 0) display_.clear();
  }
  ~DyingXServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  static bool ReadAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::read(fd, bytes, size);
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Each client: its set-up request read, a minimal success reply (one 24-bit TrueColor screen),
  // then the connection closed.
  static void Serve(int listener) {
    static const uint8_t kReply[8 + 112] = {
        1, 0, 11, 0, 0, 0, 28, 0,                                       // success, 11.0, 28 words
        0, 0, 0, 0, 0, 0, 0x20, 0, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0,     // release, id base, id mask, motion
        0, 0, 0xFF, 0xFF, 1, 1, 0, 0, 32, 32, 8, 255, 0, 0, 0, 0,       // vendor, max request, roots, formats
        24, 32, 32, 0, 0, 0, 0, 0,                                      // format
        0x2B, 0, 0, 0, 0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0,  // root, colormap, white, black
        0, 0, 0, 0, 64, 0, 64, 0, 17, 0, 17, 0, 1, 0, 1, 0,             // masks, size, maps
        0x21, 0, 0, 0, 0, 0, 24, 1,                                     // root visual, backing, depth, depths
        24, 0, 1, 0, 0, 0, 0, 0,                                        // depth 24, one visual
        0x21, 0, 0, 0, 4, 8, 0, 1, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0};
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      uint8_t request[12];
      if (ReadAll(client, request, sizeof request) && request[0] == 'l') {
        const size_t names = ((request[6] | request[7] << 8) + 3u) / 4 * 4 + ((request[8] | request[9] << 8) + 3u) / 4 * 4;
        uint8_t skipped[1024];
        if (names <= sizeof skipped && ReadAll(client, skipped, names)) (void)!::write(client, kReply, sizeof kReply);
      }
      ::close(client);
    }
  }

  pid_t pid_ = -1;
  std::string display_;
};

// The probe's check of the display outlives a server that goes away while it is asked: it answers
// false instead of Xlib's default exit of the whole process (the tray application).
TEST(RealProbe, AServerThatGoesAwayWhileAskedIsNoXTest) {
  DyingXServer server;
  ASSERT_FALSE(server.display().empty()) << "no free abstract X socket";
  ScopedEnv display("DISPLAY", server.display());
  ScopedEnv authority("XAUTHORITY", "/nonexistent");
  // In a child: an exit there is the fault, not the end of this test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(PermissionProbe::Environment{}.xtestDisplay() ? 41 : 40);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 40) << "the check ended the process";
}

// A real X server (Xvfb) has XTest; ended with its process group on every way out.
TEST(RealProbe, XvfbDisplayHasXTest) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb, X_OK) != 0) QYX_SKIP_OR_FAIL("Xvfb is not installed");
  TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
  std::string fd = std::to_string(pipeFds[1]);
  std::vector<std::string> args = {xvfb, "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "64x64x24"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, xvfb, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  ASSERT_EQ(spawned, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  std::string number;
  char c;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(pipeFds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  ScopedEnv display("DISPLAY", ":" + number);
  EXPECT_TRUE(PermissionProbe::Environment{}.xtestDisplay());
}

// A child in its own process group whose first output line is awaited; the group is ended on
// every way out.
class ReadyChild {
 public:
  explicit ReadyChild(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
    ::close(fds[0]);
  }
  ~ReadyChild() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& firstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  std::string firstLine_;
};

TEST(RealProbe, BluezAnswersOnTheSystemBus) {
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error();
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.value()->address());
  {
    ReadyChild bluez({"/usr/bin/python3", FAKE_BLUEZ, bus.value()->address(), "deny"});
    ASSERT_EQ(bluez.firstLine(), "ready");
    EXPECT_EQ(PermissionProbe::askBluez(), PermissionProbe::BluezAnswer::denied);
    PermissionProbe probe;
    EXPECT_FALSE(probe.bluetoothAllowed());
  }
  {
    ReadyChild bluez({"/usr/bin/python3", FAKE_BLUEZ, bus.value()->address(), "allow"});
    ASSERT_EQ(bluez.firstLine(), "ready");
    EXPECT_EQ(PermissionProbe::askBluez(), PermissionProbe::BluezAnswer::allowed);
  }
}

// BlueZ absent from the system bus counts as allowed.
TEST(RealProbe, NoBluezOnTheSystemBusIsAllowed) {
  auto bus = platform::notify::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error();
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.value()->address());
  EXPECT_EQ(PermissionProbe::askBluez(), PermissionProbe::BluezAnswer::allowed);
}

}  // namespace
}  // namespace platform::permissions
