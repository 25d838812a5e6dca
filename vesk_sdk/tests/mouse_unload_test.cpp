// Unloading the mouse library while a power ticker runs (even inside a device exchange) leaves
// no thread behind: the ticker table stops and joins its tasks when the library is unloaded.
// A process of its own, so no other test holds the library loaded.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "fake_device_service.h"
#include "loaded_library.h"
#include "test_home.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

std::set<std::string> Threads() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// One plain request, so the fake's worker threads exist before the threads are counted.
void Touch(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /warm-up HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buf[512];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

TEST(MouseUnloadTest, UnloadDuringAPowerQueryJoinsTheTicker) {
  FakeDeviceService fake;
  fake.SetSendDelay(300ms);
  fake.ScriptReply(FromHex("12 07"), Report("12 07 00 00 40"));
  std::filesystem::create_directories(std::filesystem::path(TestConfigPath()).parent_path());
  WritePortToConfig(TestConfigPath(), fake.port());
  WriteConfigKey(TestConfigPath(), "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport",
                 fake.port());
  Touch(fake.port());
  fake.Clear();
  const std::set<std::string> before = Threads();
  const std::string path = ArtefactPath("VESK_MOUSE_SDK");
  {
    LoadedLibrary lib("VESK_MOUSE_SDK");
    // Logging off (the configuration's default): the logger's writer, which a library keeps for
    // its whole life, is then never made, so a leak report here can only be the ticker's.
    ASSERT_EQ(lib.startService(), 0);
    auto outcome = lib.Post(
        "<root><device_type><device key=\"6802\"><sn>U1</sn><function key=\"13\"><on_off>1</on_off>"
        "<timer>1000</timer></function></device></device_type></root>");
    ASSERT_EQ(outcome.reply, std::optional<std::string>("true"));
    ASSERT_TRUE(fake.WaitForRequests(
        [](const std::vector<RecordedRequest>& rs) {
          for (const auto& r : rs) {
            if (r.path == "/device/send") return true;
          }
          return false;
        },
        10s));
  }  // dlclose while the query is still being answered
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
  std::set<std::string> left;
  for (const auto& id : Threads()) {
    if (!before.count(id)) left.insert(id);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " thread(s) of the library still run";
  // Nothing reports any more: the fake sees no further query.
  const size_t seen = fake.Requests().size();
  EXPECT_FALSE(fake.WaitForRequests([seen](const auto& rs) { return rs.size() > seen; }, 1500ms));
}

}  // namespace
}  // namespace vesk::testing
