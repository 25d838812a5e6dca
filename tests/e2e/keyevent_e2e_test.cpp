// Input reports of simulated devices through the real service: each arrives at a recorder of
// GET /alert as its device event; profile requests change the saved profile file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/notify/notify.h"
#include "platform/notify/testing/private_bus.h"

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

// A child process started with an argument vector and extra environment; ended and reaped on
// destruction.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env, const std::string& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& x : extra_env) env.push_back(x);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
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

constexpr const char* kFrameworkPortKey = "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport";

// The real service and simulator; reports injected into a device reach the recorder as alerts.
class KeyEventE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "vesk_keyevent_e2e_XXXXXX").string();
    dir_ = mkdtemp(templ.data());
    socket_ = dir_ + "/sim.sock";
    auto bus = platform::notify::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus.value());
    std::filesystem::create_directories(dir_ + "/data/VESK");
    std::ofstream(dir_ + "/data/VESK/config.json") << json{{kFrameworkPortKey, std::to_string(alerts_.port())}}.dump();
    devsim_ = std::make_unique<Child>(std::vector<std::string>{DEVSIM_BIN, "--control", socket_},
                                      std::vector<std::string>{}, dir_ + "/devsim.log");
    ASSERT_TRUE(devsim_->ok());
    ASSERT_TRUE(WaitFor([&] { return DevsimCall(socket_, {{"cmd", "ping"}}).value("ok", false); }));
    service_ = std::make_unique<Child>(
        std::vector<std::string>{QYX_SERVICE_BIN},
        std::vector<std::string>{"HOME=" + dir_, "XDG_DATA_HOME=" + dir_ + "/data", "VESK_DEVICE_SIMULATOR=" + socket_,
                                 "TZ=UTC"},
        dir_ + "/service.log");
    ASSERT_TRUE(service_->ok());
  }

  void TearDown() override {
    service_.reset();
    devsim_.reset();
    bus_.reset();
    if (HasFailure()) std::fprintf(stderr, "---- service output ----\n%s\n", ReadFile(dir_ + "/service.log").c_str());
    std::filesystem::remove_all(dir_);
  }

  json Ctl(const json& request) {
    const auto reply = DevsimCall(socket_, request);
    EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
    return reply;
  }

  // Plugs a device and waits until the service has loaded its profile file.
  std::string Plug(const char* preset, int pid, const std::string& serial) {
    const std::string id = Ctl({{"cmd", "plug"}, {"preset", preset}, {"pid", pid}, {"serial", serial}}).value("id", "");
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ + "/data/VESK/" + serial + ".json"); }));
    return id;
  }

  // Injects one input report (report id 0x04 first) and waits for `count` alerts in all.
  std::vector<std::string> Inject(const std::string& id, const std::string& hex, size_t count) {
    Ctl({{"cmd", "inject"}, {"id", id}, {"data", "04" + hex}});
    EXPECT_TRUE(WaitFor([&] { return alerts_.alerts().size() >= count; })) << hex;
    return alerts_.alerts();
  }

  AlertRecorder alerts_;
  std::string dir_;
  std::string socket_;
  std::unique_ptr<platform::notify::PrivateBus> bus_;
  std::unique_ptr<Child> devsim_;
  std::unique_ptr<Child> service_;
};

std::string Kb(const std::string& inner) {
  return "<root><device_type key=\"2\"><device key=\"6787\">" + inner + "</device></device_type></root>";
}
std::string Ms(const std::string& inner) {
  return "<root><device_type key=\"1\"><device key=\"6802\">" + inner + "</device></device_type></root>";
}

TEST_F(KeyEventE2ETest, KeyboardReportsArriveAsAlerts) {
  const std::string id = Plug("keyboard", 6787, "KB0000000001");
  std::vector<std::string> want;
  const struct {
    const char* hex;
    std::string event;
  } steps[] = {
      {"70000004", Kb("<sn>KB0000000001</sn><cmd>1</cmd><col>20</col><row>2</row><state>1</state>")},
      {"91000003", Kb("<cmd>100</cmd><lever_index>3</lever_index>")},
      {"8105", Kb("<sn>KB0000000001</sn><cmd>002</cmd><keyboardisalive>1</keyboardisalive>")},
      {"940000a307", Kb("<sn>KB0000000001</sn><cmd>104</cmd><amoled_function>10</amoled_function>"
                        "<subfunction>3</subfunction><parameter>7</parameter>")},
  };
  for (const auto& step : steps) {
    want.push_back(step.event);
    EXPECT_EQ(Inject(id, step.hex, want.size()), want);
  }
}

TEST_F(KeyEventE2ETest, MouseReportsArriveAsAlertsInOrder) {
  const std::string id = Plug("mouse", 6802, "MS0000000001");
  auto key = [](int col, int row, int state) {
    return Ms("<sn>MS0000000001</sn><cmd>001</cmd><col>" + std::to_string(col) + "</col><row>" + std::to_string(row) +
              "</row><state>" + std::to_string(state) + "</state>");
  };
  std::vector<std::string> want{
      Ms("<sn>MS0000000001</sn><cmd>007</cmd><channel>3</channel><dpi_x>800</dpi_x><dpi_y>1600</dpi_y>")};
  EXPECT_EQ(Inject(id, "120805000220034006", 1), want);
  want.insert(want.end(), {key(16, 0, 1), key(16, 1, 1)});
  EXPECT_EQ(Inject(id, "1201000003", 3), want);
  want.insert(want.end(), {key(16, 0, 0), key(16, 1, 0)});  // in the order they were held
  EXPECT_EQ(Inject(id, "1201000000", 5), want);
}

TEST_F(KeyEventE2ETest, ProfileRequestsChangeTheSavedFile) {
  Plug("keyboard", 6787, "KB0000000002");
  ASSERT_TRUE(WaitFor([&] {
    const auto config = json::parse(ReadFile(dir_ + "/data/VESK/config.json"), nullptr, false);
    return config.is_object() && config.contains("port") && config["port"].is_number_integer() &&
           ListensOn(service_->pid(), config["port"].get<int>());
  }));
  const int port = json::parse(ReadFile(dir_ + "/data/VESK/config.json"))["port"].get<int>();
  httplib::Client client("127.0.0.1", port);
  auto post = [&](const std::string& body) {
    auto res = client.Post("/device/keyevent/KB0000000002", body, "application/json");
    return res ? res->status : -1;
  };
  EXPECT_EQ(post(R"({"type":"KeyEventSetGamingMode","disable_cmd_Q":1,"disable_cmd_tab":1})"), 200);
  EXPECT_EQ(post(R"({"type":"KeyEventSaveCurrentProfile"})"), 200);
  const std::string saved = ReadFile(dir_ + "/data/VESK/KB0000000002.json");
  EXPECT_NE(saved.find("\"cmdTab\": true,\n      \"cmdQ\": true"), std::string::npos) << saved;
  EXPECT_EQ(post(R"({"type":"Other"})"), 400);
}

}  // namespace
