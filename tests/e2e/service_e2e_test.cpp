#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "qyx-service/tests/child_process.h"
#include "qyx/records.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with the test's environment plus `extra_env`, its output appended to `output`;
// in a process group of its own, ended with its group on every way out of the test.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env, const std::string& output) {
    testsupport::ChildProcess::Options options;
    options.argv = std::move(argv);
    for (char** e = environ; *e; ++e) options.env.emplace_back(*e);
    for (const auto& x : extra_env) options.env.push_back(x);
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    options.output_fd = fd;
    process_ = std::make_unique<testsupport::ChildProcess>(std::move(options));
    if (fd >= 0) close(fd);
  }
  bool ok() const { return process_->ok(); }
  pid_t pid() const { return process_->pid(); }
  std::optional<int> WaitExit(std::chrono::milliseconds limit) { return process_->WaitExit(limit); }

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
};

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`. Services of other tests
// search the same ports from 1450, so answering on the published port is not proof enough.
bool ListensOn(pid_t pid, int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::string inode;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        node;
    if (local_address == local && state == "0A") inode = node;
  }
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() == want) return true;
  }
  return false;
}

// One request line to the devsim control socket and its reply line.
json DevsimCall(const std::string& socket_path, const json& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return json{{"ok", false}, {"error", "connect failed"}};
  }
  const std::string line = request.dump() + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    close(fd);
    return json{{"ok", false}, {"error", "write failed"}};
  }
  std::string reply;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') reply.push_back(ch);
  close(fd);
  return json::parse(reply, nullptr, false);
}

class Squatter {
 public:
  explicit Squatter(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Like any server: a port left in TIME_WAIT by an earlier test is still free to listen on.
    int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
  }
  ~Squatter() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

struct Notice {
  std::string name;
  std::string message;
  Clock::time_point at;
};

class ServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "vesk_e2e_XXXXXX").string();
    dir_ = mkdtemp(templ.data());
    socket_ = dir_ + "/sim.sock";
    auto bus = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus.value());
    auto center = platform::notify::DistributedCenter::Create();
    ASSERT_TRUE(center.ok()) << center.error();
    center_ = std::move(center.value());
    for (const char* name : {"com.vesk.qyx.event.device.connected", "com.vesk.qyx.event.device.disconnected"}) {
      auto observer = center_->observe(name, [this](const std::string& n, const platform::notify::UserInfo& info) {
        std::string message;
        if (auto it = info.find("message"); it != info.end() && it->second.asText()) message = *it->second.asText();
        std::lock_guard lock(mutex_);
        notices_.push_back({n, message, Clock::now()});
      });
      ASSERT_TRUE(observer.ok()) << observer.error();
      observers_.push_back(std::move(observer.value()));
    }
  }

  void TearDown() override {
    service_.reset();
    devsim_.reset();
    observers_.clear();
    center_.reset();
    bus_.reset();
    if (HasFailure()) std::fprintf(stderr, "---- service output ----\n%s\n", ReadFile(dir_ + "/service.log").c_str());
    std::filesystem::remove_all(dir_);
  }

  void StartDevsim() {
    devsim_ = std::make_unique<Child>(std::vector<std::string>{DEVSIM_BIN, "--control", socket_},
                                      std::vector<std::string>{}, dir_ + "/devsim.log");
    ASSERT_TRUE(devsim_->ok());
    ASSERT_TRUE(WaitFor([&] { return DevsimCall(socket_, {{"cmd", "ping"}}).value("ok", false); }));
  }

  // Starts the service and waits until it answers on the port it published in config.json.
  void StartService() {
    service_ = std::make_unique<Child>(std::vector<std::string>{QYX_SERVICE_BIN}, ServiceEnv(), dir_ + "/service.log");
    ASSERT_TRUE(service_->ok());
    ASSERT_TRUE(WaitFor([&] {
      const int port = ConfigPort();
      // The published port may still be a squatted one the search is about to pass over.
      if (port <= 0 || !ListensOn(service_->pid(), port)) return false;
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::milliseconds(200));
      auto res = client.Get("/device/list");
      if (!res || res->status != 200) return false;
      port_ = port;
      return true;
    }));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }

  std::vector<std::string> ServiceEnv() const {
    return {"HOME=" + dir_, "XDG_DATA_HOME=" + dir_ + "/data", "VESK_DEVICE_SIMULATOR=" + socket_, "TZ=UTC"};
  }

  int ConfigPort() {
    const auto config = json::parse(ReadFile(dir_ + "/data/VESK/config.json"), nullptr, false);
    if (!config.is_object() || !config.contains("port") || !config["port"].is_number_integer()) return 0;
    return config["port"].get<int>();
  }

  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  json Ctl(const json& request) {
    const auto reply = DevsimCall(socket_, request);
    EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
    return reply;
  }

  httplib::Result Send(const std::string& body) { return client_->Post("/device/send", body, "application/json"); }

  std::string dir_;
  std::string socket_;
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::unique_ptr<platform::notify::DistributedCenter> center_;
  std::vector<platform::notify::Observer> observers_;
  std::mutex mutex_;  // guards notices_
  std::vector<Notice> notices_;
  std::unique_ptr<Child> devsim_;
  std::unique_ptr<Child> service_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

std::vector<uint8_t> Report(std::initializer_list<uint8_t> head) {
  std::vector<uint8_t> out(64, 0);
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

std::string SendBody(const std::string& serial, const std::vector<uint8_t>& command) {
  return json{{"product_id", "6787"}, {"serial_number", serial}, {"command", qyx::records::EncodeBase64(command)}}
      .dump();
}

TEST_F(ServiceE2ETest, KeyboardLifecycleThroughNotificationsAndHttp) {
  StartDevsim();
  StartService();
  const std::string serial = "KB0000000001";
  const json listed_before = json::parse(client_->Get("/device/list")->body);
  EXPECT_EQ(listed_before, json::array());

  const auto plugged_at = Clock::now();
  const std::string id =
      Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", serial}}).value("id", "");
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 1; }));
  const Notice connected = notices()[0];
  EXPECT_EQ(connected.name, "com.vesk.qyx.event.device.connected");
  EXPECT_EQ(connected.message, R"({"vidpid":"0B051A83","deviceSN":"KB0000000001","connection_type":"usb"})");
  const auto delay = connected.at - plugged_at;
  EXPECT_GE(delay, std::chrono::milliseconds(900));
  EXPECT_LT(delay, std::chrono::seconds(5));

  auto res = client_->Get("/device/list");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const json list = json::parse(res->body);
  ASSERT_EQ(list.size(), 1u);
  const json& device = list[0];
  EXPECT_EQ(device.size(), 8u);
  EXPECT_EQ(device["pid"], 6787);
  EXPECT_EQ(device["vid"], 2821);
  EXPECT_TRUE(device["name"].is_string() && !device["name"].get<std::string>().empty());
  EXPECT_EQ(device["sn"], serial);
  EXPECT_EQ(device["dongle_sn"], "");
  EXPECT_EQ(device["connection_type"], "usb");
  EXPECT_EQ(device["device_type"], "keyboard");
  EXPECT_EQ(device["with_booster"], false);

  // The simulated reply comes back whole.
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "5121"}, {"action", "reply"}, {"reply", "5121aabbcc"}});
  res = Send(SendBody(serial, Report({0x51, 0x21})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64({0x51, 0x21, 0xAA, 0xBB, 0xCC}) + R"("})");

  // Failure mark, a reply that does not echo, and an unknown device all fail the same way.
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "5122"}, {"action", "ffaa"}});
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "5123"}, {"action", "reply"}, {"reply", "5223"}});
  for (const std::string& body : {SendBody(serial, Report({0x51, 0x22})), SendBody(serial, Report({0x51, 0x23})),
                                  SendBody("NOSUCHDEVICE", Report({0x51, 0x20}))}) {
    res = Send(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << body;
    EXPECT_EQ(res->body, R"({"error":"failed to send command"})") << body;
  }

  // A list of reports reaches the device as separate writes at least 5 ms apart; the first
  // reply read is answered.
  Ctl({{"cmd", "clear_writes"}});
  const std::vector<std::vector<uint8_t>> reports = {Report({0x60, 0x01}), Report({0x60, 0x02}), Report({0x60, 0x03})};
  json commands = json::array();
  for (const auto& r : reports) commands.push_back(qyx::records::EncodeBase64(r));
  res = Send(json{{"product_id", "6787"}, {"serial_number", serial}, {"commands", commands}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64(Report({0x60, 0x01})) + R"("})");
  const json writes = Ctl({{"cmd", "writes"}})["writes"];
  ASSERT_EQ(writes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::string hex;
    for (uint8_t b : reports[i]) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    EXPECT_EQ(writes[i]["data"], hex) << i;
    if (i > 0) {
      EXPECT_GE(writes[i]["t_ns"].get<int64_t>() - writes[i - 1]["t_ns"].get<int64_t>(), 5'000'000) << i;
    }
  }

  Ctl({{"cmd", "unplug"}, {"id", id}});
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices()[1].name, "com.vesk.qyx.event.device.disconnected");
  EXPECT_EQ(notices()[1].message, R"({"vidpid":"0B051A83","deviceSN":"KB0000000001","connection_type":"usb"})");
  res = client_->Get("/device/list");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[]");
}

// Services of other tests (in this tree or beside it) may hold ports from 1450 up and let them
// go at any time, so the test takes the first two ports it can get from 1450 and checks what
// holds whatever the others do: the service skips each of ours it meets, logging why, and serves
// on a port that config.json names. When ours are 1450 and 1451 it must serve above them.
TEST_F(ServiceE2ETest, ServesPastPortsTakenByOtherListeners) {
  std::vector<std::unique_ptr<Squatter>> taken;
  std::vector<int> ports;
  for (int port = 1450; port < 1600 && taken.size() < 2; ++port) {
    auto s = std::make_unique<Squatter>(port);
    if (!s->ok()) continue;
    taken.push_back(std::move(s));
    ports.push_back(port);
  }
  ASSERT_EQ(taken.size(), 2u);
  StartDevsim();
  StartService();
  EXPECT_EQ(ConfigPort(), port_);
  EXPECT_NE(port_, ports[0]);
  EXPECT_NE(port_, ports[1]);
  if (ports[0] == 1450 && ports[1] == 1451) {
    EXPECT_GE(port_, 1452);
  }
  const std::string log = ReadFile(dir_ + "/service.log");
  for (int p : ports) {
    if (p > port_) continue;
    EXPECT_NE(log.find("Failed to start service on localhost:" + std::to_string(p) +
                       ": listen tcp 127.0.0.1:" + std::to_string(p) + ": bind: address already in use"),
              std::string::npos)
        << p;
  }
}

}  // namespace

namespace {

// A second service of the same user would publish its own port and exchange with the same devices.
TEST_F(ServiceE2ETest, SecondServiceOfTheUserEndsAndLeavesTheFirstServing) {
  StartDevsim();
  StartService();
  const int port = port_;
  Child second({QYX_SERVICE_BIN}, ServiceEnv(), dir_ + "/second.log");
  ASSERT_TRUE(second.ok());
  const auto status = second.WaitExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << ReadFile(dir_ + "/second.log");
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(ReadFile(dir_ + "/second.log").find("Another qyx-service already runs for this user; this one ends"),
            std::string::npos)
      << ReadFile(dir_ + "/second.log");
  EXPECT_EQ(ConfigPort(), port);
  auto res = client_->Get("/device/list");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace

// A Bluetooth keyboard of the simulator's fake BlueZ: announced, listed, driven by POST
// /device/send, listed once beside its USB link, and gone with its node.
TEST_F(ServiceE2ETest, BluetoothKeyboardThroughTheSimulatorsBlueZ) {
  StartDevsim();
  StartService();
  const std::string serial = "BT0000000001";
  const json plugged = Ctl({{"cmd", "plug"},
                            {"preset", "bt_keyboard"},
                            {"pid", 6791},
                            {"serial", serial},
                            {"name", "VESK Strata K2 Keyboard"}});
  const std::string id = plugged.value("id", "");
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 1; }));
  EXPECT_EQ(notices()[0].name, "com.vesk.qyx.event.device.connected");
  EXPECT_EQ(notices()[0].message, R"({"vidpid":"0B051A87","deviceSN":"BT0000000001","connection_type":"bluetooth"})");

  json list = json::parse(client_->Get("/device/list")->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["pid"], 6791);
  EXPECT_EQ(list[0]["sn"], serial);
  EXPECT_EQ(list[0]["connection_type"], "bluetooth");

  auto body = [&](const std::vector<uint8_t>& command) {
    return json{{"product_id", "6791"}, {"serial_number", serial}, {"command", qyx::records::EncodeBase64(command)}}
        .dump();
  };
  // The peripheral answers with 20 bytes: the echo of the command's first two.
  std::vector<uint8_t> echo(20, 0);
  echo[0] = 0x51;
  echo[1] = 0x20;
  auto res = Send(body(Report({0x51, 0x20})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64(echo) + R"("})");
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "5122"}, {"action", "ffaa"}});
  res = Send(body(Report({0x51, 0x22})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  const json writes = Ctl({{"cmd", "bt_writes"}, {"id", id}})["writes"];
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back()["data"], "5122000000000000000000000000000000000000");

  // The same keyboard by cable: one entry, the USB one.
  Ctl({{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", serial}});
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 2; }));
  list = json::parse(client_->Get("/device/list")->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["pid"], 6787);
  EXPECT_EQ(list[0]["connection_type"], "usb");

  Ctl({{"cmd", "unplug"}, {"id", id}});
  ASSERT_TRUE(WaitFor([&] { return notices().size() == 3; }));
  EXPECT_EQ(notices()[2].name, "com.vesk.qyx.event.device.disconnected");
  EXPECT_EQ(notices()[2].message, R"({"vidpid":"0B051A87","deviceSN":"BT0000000001","connection_type":"bluetooth"})");
}
