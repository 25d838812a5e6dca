// A simulated receiver through the real service: its paired keyboard and mouse are listed,
// announced with the receiver's serial, answer POST /device/send with framed reports, and their
// input reports reach the key-event path of the right device (seen as alerts at a recorder).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"
#include "qyx/records.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using qyx::testing::Process;
using qyx::testing::ReadFile;
using qyx::testing::WaitFor;

constexpr const char* kFrameworkPortKey = "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport";
const std::string kReceiverSerial = "RCV000000001";
const std::string kKeyboardSerial = "KBVORN000001";
const std::string kMouseSerial = "MSVORN000001";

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

// A stand-in web framework on a free loopback port: records the "msg" of every GET /alert.
class AlertRecorder {
 public:
  AlertRecorder() {
    server_.Get("/alert", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      alerts_.push_back(req.get_param_value("msg"));
      res.set_content("ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~AlertRecorder() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> alerts() {
    std::lock_guard lock(mutex_);
    return alerts_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> alerts_;
};

std::vector<uint8_t> Report(std::initializer_list<uint8_t> head) {
  std::vector<uint8_t> out(64, 0);
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

class VornE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.path() + "/sim.sock";
    auto bus = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus.value());
    auto center = platform::notify::DistributedCenter::Create();
    ASSERT_TRUE(center.ok()) << center.error();
    center_ = std::move(center.value());
    auto observer = center_->observe("com.vesk.qyx.event.device.connected",
                                     [this](const std::string&, const platform::notify::UserInfo& info) {
                                       std::string message;
                                       if (auto it = info.find("message"); it != info.end() && it->second.asText()) {
                                         message = *it->second.asText();
                                       }
                                       std::lock_guard lock(mutex_);
                                       connected_.push_back(json::parse(message, nullptr, false));
                                     });
    ASSERT_TRUE(observer.ok()) << observer.error();
    observer_ = std::move(observer.value());
    qyx::testing::WriteFile(dir_.path() + "/data/VESK/config.json",
                            json{{kFrameworkPortKey, std::to_string(alerts_.port())}}.dump());

    devsim_ = Start({DEVSIM_BIN, "--control", socket_}, "devsim.log");
    ASSERT_TRUE(devsim_);
    ASSERT_TRUE(WaitFor([&] { return DevsimCall(socket_, {{"cmd", "ping"}}).value("ok", false); }));
    service_ = Start({QYX_SERVICE_BIN}, "service.log");
    ASSERT_TRUE(service_);
    ASSERT_TRUE(WaitFor([&] {
      const auto config = json::parse(ReadFile(dir_.path() + "/data/VESK/config.json"), nullptr, false);
      if (!config.is_object() || !config.contains("port") || !config["port"].is_number_integer()) return false;
      const int port = config["port"].get<int>();
      // The published port may still be one the search passes over, held by another service.
      if (!ListensOn(service_->pid(), port)) return false;
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::milliseconds(200));
      auto res = client.Get("/device/list");
      if (!res || res->status != 200) return false;
      port_ = port;
      return true;
    }));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }

  void TearDown() override {
    if (service_) service_->Stop();
    if (devsim_) devsim_->Stop();
    if (HasFailure()) std::fprintf(stderr, "---- service output (tail) ----\n%s\n", Tail(ServiceLog()).c_str());
    observer_ = {};
    center_.reset();
    bus_.reset();
  }

  // A program in its own process group, its output appended to a file of the test folder.
  std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const char* x : {"HOME=", "XDG_DATA_HOME=", "VESK_DEVICE_SIMULATOR=", "TZ="}) {
      std::erase_if(env, [x](const std::string& v) { return v.rfind(x, 0) == 0; });
    }
    env.push_back("HOME=" + dir_.path());
    env.push_back("XDG_DATA_HOME=" + dir_.path() + "/data");
    env.push_back("VESK_DEVICE_SIMULATOR=" + socket_);
    env.push_back("TZ=UTC");
    std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$@\" >>\"$0\" 2>&1", dir_.path() + "/" + log};
    shell.insert(shell.end(), argv.begin(), argv.end());
    auto started = Process::Start(shell, env);
    return started ? std::make_unique<Process>(std::move(*started)) : nullptr;
  }

  std::string ServiceLog() { return ReadFile(dir_.path() + "/service.log"); }
  static std::string Tail(const std::string& text) {
    return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
  }

  json Ctl(const json& request) {
    const auto reply = DevsimCall(socket_, request);
    EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
    return reply;
  }

  // Plugs the receiver holding the keyboard (control id 5, event id 6) and the mouse (7, 8) and
  // waits until both are announced.
  std::string PlugReceiver() {
    const json paired = json::array({
        {{"pid", 6787}, {"serial", kKeyboardSerial}, {"control_report_id", 5}, {"event_report_id", 6}},
        {{"pid", 6802}, {"serial", kMouseSerial}, {"control_report_id", 7}, {"event_report_id", 8}},
    });
    const std::string id =
        Ctl({{"cmd", "plug"}, {"preset", "receiver"}, {"pid", 6862}, {"serial", kReceiverSerial}, {"paired", paired}})
            .value("id", "");
    EXPECT_TRUE(WaitFor([&] { return connected().size() == 2; })) << connected().size();
    return id;
  }

  std::vector<json> connected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }

  httplib::Result Send(const std::string& pid, const std::string& serial, const std::vector<uint8_t>& command) {
    const json body{{"product_id", pid}, {"serial_number", serial}, {"command", qyx::records::EncodeBase64(command)}};
    return client_->Post("/device/send", body.dump(), "application/json");
  }

  // Every report written to the simulator, as hex.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    const json reply = Ctl({{"cmd", "writes"}});
    for (const auto& w : reply["writes"]) out.push_back(w["data"].get<std::string>());
    return out;
  }

  qyx::testing::TempDir dir_{"vorn-e2e"};
  std::string socket_;
  AlertRecorder alerts_;
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::unique_ptr<platform::notify::DistributedCenter> center_;
  platform::notify::Observer observer_;
  std::mutex mutex_;  // guards connected_
  std::vector<json> connected_;
  std::unique_ptr<Process> devsim_;
  std::unique_ptr<Process> service_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(VornE2ETest, PairedDevicesAreListedAnnouncedAndAnswerFramedCommands) {
  const std::string id = PlugReceiver();
  std::vector<json> announced = connected();
  const std::vector<json> want_announced = {
      {{"vidpid", "0B051A83"}, {"dongleSN", kReceiverSerial}, {"deviceSN", kKeyboardSerial}, {"connection_type", "vorn"}},
      {{"vidpid", "0B051A92"}, {"dongleSN", kReceiverSerial}, {"deviceSN", kMouseSerial}, {"connection_type", "vorn"}},
  };
  EXPECT_EQ(announced, want_announced);

  const json list = json::parse(client_->Get("/device/list")->body);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  std::map<int, json> by_pid;
  for (const auto& d : list) by_pid[d["pid"].get<int>()] = d;
  EXPECT_EQ(by_pid[6787]["sn"], kKeyboardSerial);
  EXPECT_EQ(by_pid[6802]["sn"], kMouseSerial);
  for (int pid : {6787, 6802}) {
    EXPECT_EQ(by_pid[pid]["connection_type"], "vorn");
    EXPECT_EQ(by_pid[pid]["dongle_sn"], kReceiverSerial);
  }

  // The keyboard's command goes out behind its control id, its 64th byte dropped; the reply comes
  // back without the receiver's report id.
  std::vector<uint8_t> command(64);
  for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<uint8_t>(0x80 + i);
  command[0] = 0x51;
  command[1] = 0x21;
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "055121"}, {"action", "reply"}, {"reply", "055121aabbcc"}});
  Ctl({{"cmd", "clear_writes"}});
  auto res = Send("6787", kKeyboardSerial, command);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64(Report({0x51, 0x21, 0xAA, 0xBB, 0xCC})) + R"("})");
  std::vector<uint8_t> framed{0x05};
  framed.insert(framed.end(), command.begin(), command.begin() + 63);
  EXPECT_EQ(Writes(), std::vector<std::string>{Hex(framed)});

  // The mouse's behind its own id; the simulator echoes.
  Ctl({{"cmd", "clear_writes"}});
  res = Send("6802", kMouseSerial, Report({0x51, 0x21, 0x01}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64(Report({0x51, 0x21})) + R"("})");
  EXPECT_EQ(Writes(), std::vector<std::string>{Hex(Report({0x07, 0x51, 0x21, 0x01}))});
}

TEST_F(VornE2ETest, NineBusyRepliesThenTheEchoAnswerTenFail) {
  const std::string id = PlugReceiver();
  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "055122"}, {"action", "busy"}, {"busy_count", 9}, {"times", 1}});
  auto res = Send("6787", kKeyboardSerial, Report({0x51, 0x22}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"resp":")" + qyx::records::EncodeBase64(Report({0x51, 0x22})) + R"("})");
  // The service's log is written by its own thread.
  EXPECT_TRUE(WaitFor([&] { return ServiceLog().find("> Failed to read data: 0xff 0xaa, count: 9\n") != std::string::npos; }));

  Ctl({{"cmd", "rule"}, {"id", id}, {"prefix", "055122"}, {"action", "busy"}, {"busy_count", 10}, {"times", 1}});
  res = Send("6787", kKeyboardSerial, Report({0x51, 0x22}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The service's log is written by its own thread.
  EXPECT_TRUE(WaitFor([&] { return ServiceLog().find("> Failed to read data: 0xff 0xaa, count: 10\n") != std::string::npos; }));
}

TEST_F(VornE2ETest, BurstOfInterleavedReportsReachesEachDeviceNoneLost) {
  const std::string id = PlugReceiver();
  constexpr int kReports = 1000;
  std::vector<std::string> want;
  for (int i = 0; i < kReports; ++i) {
    const int k = i / 2;  // the device's own sequence number
    if (i % 2 == 0) {
      // Keyboard brightness report, value k mod 256.
      Ctl({{"cmd", "inject"}, {"id", id}, {"data", Hex({0x06, 0x92, 0x00, 0x00, static_cast<uint8_t>(k)})}});
      want.push_back("<root><device_type key=\"2\"><device key=\"6787\"><cmd>101</cmd><brightness>" +
                     std::to_string(k % 256) + "</brightness></device></device_type></root>");
    } else {
      // Mouse DPI report, dpi_x = k.
      Ctl({{"cmd", "inject"},
           {"id", id},
           {"data", Hex({0x08, 0x12, 0x08, 0x05, 0x00, 0x02, static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8),
                         0x40, 0x06})}});
      want.push_back("<root><device_type key=\"1\"><device key=\"6802\"><sn>" + kMouseSerial +
                     "</sn><cmd>007</cmd><channel>3</channel><dpi_x>" + std::to_string(k) +
                     "</dpi_x><dpi_y>1600</dpi_y></device></device_type></root>");
    }
  }
  EXPECT_TRUE(WaitFor([&] { return alerts_.alerts().size() >= want.size(); }, std::chrono::seconds(60)))
      << alerts_.alerts().size();
  // One reader takes them in order, so the alerts follow the injection order exactly.
  EXPECT_EQ(alerts_.alerts(), want);
}

TEST_F(VornE2ETest, KeyboardReceiver6789KeepsTheHotplugSerial) {
  Ctl({{"cmd", "plug"}, {"preset", "keyboard_receiver"}, {"pid", 6789}, {"serial", "KQ20RCV00001"}});
  ASSERT_TRUE(WaitFor([&] { return connected().size() == 1; }));
  const json want = {
      {"vidpid", "0B051A85"}, {"dongleSN", "KQ20RCV00001"}, {"deviceSN", "KQ20RCV00001"}, {"connection_type", "vorn"}};
  EXPECT_EQ(connected().at(0), want);
  // Unframed: the command goes out as it stands.
  Ctl({{"cmd", "clear_writes"}});
  auto res = Send("6789", "KQ20RCV00001", Report({0x51, 0x23}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Writes(), std::vector<std::string>{Hex(Report({0x51, 0x23}))});
}

}  // namespace
