// The hub client against the real web framework stand-in, launched as <folder>/vesk_framework
// through the system's process runner: the announcement reaches a test-role client, power updates
// and format errors, the stand-in's descriptors, and a killed stand-in launched again once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include <filesystem>
#include <mutex>

#include "zidi/FrameworkController.h"
#include "zidi/Model/DevicePowerManager.h"
#include "SharedLibrary/tests/recording_log.h"
#include "platform/desktop/testing/qt_wait.h"
#include "platform/process/runner.h"
#include "qyx/unique_fd.h"
#include "tests/support/temp_home.h"
#include "tests/support/listens_on.h"

namespace zidi {
namespace {

using namespace std::chrono_literals;
using platform::desktop::testing::SpinFor;
using platform::desktop::testing::SpinUntil;

constexpr char kPortKey[] = R"(hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport)";

// The system's runner, keeping every program it launched so the test can end them.
class RecordingRunner final : public platform::process::ProcessRunner {
 public:
  qyx::Result<platform::process::RunOutput> Run(const platform::process::RunRequest& request) override {
    return platform::process::SystemRunner()->Run(request);
  }
  qyx::Status Launch(const std::vector<std::string>& argv) override {
    auto launched = LaunchTracked(argv);
    if (!launched.ok()) return qyx::Error{launched.error()};
    return {};
  }
  qyx::Result<pid_t> LaunchTracked(const std::vector<std::string>& argv) override {
    auto launched = platform::process::SystemRunner()->LaunchTracked(argv);
    std::lock_guard lock(mutex_);
    argvs_.push_back(argv);
    if (launched.ok()) {
      if (auto start = ProcessStartTime(*launched)) launched_.push_back({*launched, *start});
    }
    return launched;
  }
  std::size_t launches() const {
    std::lock_guard lock(mutex_);
    return argvs_.size();
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::lock_guard lock(mutex_);
    return argvs_;
  }
  // Ends whatever it launched that still runs (the stand-in runs in a session of its own).
  ~RecordingRunner() override {
    for (const auto& process : launched_) SignalFramework(process, SIGKILL);
  }

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<std::vector<std::string>> argvs_;
  std::vector<FrameworkProcess> launched_;
};

int FreePort() { return qyx::testing::FreeLoopbackPort(); }

// A client of the hub in the test role whose connection blocks this thread: no event of ours runs
// until the hub has taken it in, so the tray client's next attempt (a timer of this thread) cannot
// announce itself before this client listens. Speaks just enough WebSocket for short text frames.
class TestClient {
 public:
  // Waits (without running the event loop) until the hub on `port` accepts and upgrades.
  explicit TestClient(int port) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (TryConnect(port)) return;
      ::poll(nullptr, 0, 20);  // the stand-in is still starting
    }
  }
  bool connected() const { return fd_.valid(); }

  // Text frames that have arrived (reads without blocking).
  const std::vector<QString>& received() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    while (buffer_.size() >= 2) {
      std::size_t length = static_cast<unsigned char>(buffer_[1]) & 0x7f;
      std::size_t header = 2;
      if (length == 126) {
        if (buffer_.size() < 4) break;
        length = (std::size_t(static_cast<unsigned char>(buffer_[2])) << 8) | static_cast<unsigned char>(buffer_[3]);
        header = 4;
      }
      if (buffer_.size() < header + length) break;
      if ((static_cast<unsigned char>(buffer_[0]) & 0x0f) == 0x1) {
        received_.push_back(QString::fromUtf8(buffer_.data() + header, static_cast<qsizetype>(length)));
      }
      buffer_.erase(0, header + length);
    }
    return received_;
  }

  void sendTo(const char* role, const QString& dataJson) {
    const QByteArray text =
        QStringLiteral(R"({"id":1,"cmd":"send","role":"%1","data":%2})").arg(role, dataJson).toUtf8();
    std::string frame{'\x81'};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    frame.append(4, '\0');  // a client's frames are masked; a zero key leaves the bytes as they are
    frame.append(text.constData(), static_cast<std::size_t>(text.size()));
    ASSERT_EQ(::send(fd_.get(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }

 private:
  bool TryConnect(int port) {
    qyx::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    const std::string request = "GET /?role=test HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    // The answer's head; a frame sent right behind it stays in the buffer.
    std::string answer;
    char c = 0;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      pollfd wait{fd.get(), POLLIN, 0};
      if (::poll(&wait, 1, 10000) != 1 || ::recv(fd.get(), &c, 1, 0) != 1) return false;
      answer += c;
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) return false;
    fd_ = std::move(fd);
    return true;
  }

  qyx::UniqueFd fd_;
  std::string buffer_;
  std::vector<QString> received_;
};

class FrameworkStandInTest : public ::testing::Test {
 protected:
  FrameworkStandInTest() {
    ::chmod(runtime_.path().c_str(), 0700);
    logger_ = vesk::shared::test::RecordingLogger(lines_, logger_);
    port_ = FreePort();
    qyx::testing::WriteFile(qyx::testing::ProcessHome().ConfigPath(),
                            std::string("{\"") + kPortKey + "\": \"" + std::to_string(port_) + "\"}");
  }
  ~FrameworkStandInTest() override { std::filesystem::remove(qyx::testing::ProcessHome().ConfigPath()); }

  bool Logged(const std::string& text) {
    vesk::shared::VESKLog::flush();
    for (const auto& line : lines_->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  qyx::testing::TempDir runtime_{"zidi-runtime"};
  qyx::testing::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path()};
  std::shared_ptr<vesk::shared::test::RecordingWriter> lines_ = std::make_shared<vesk::shared::test::RecordingWriter>();
  std::unique_ptr<vesk::shared::VESKLog> logger_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  int port_ = 0;
};

// Links of /proc/<pid>/fd/*.
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> fds;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    fds[std::stoi(entry.path().filename().string())] = linkError ? "" : target.string();
  }
  return fds;
}

TEST_F(FrameworkStandInTest, LaunchesTheStandInAnnouncesAndRelaunchesItOnceAfterItWasKilled) {
  // A listening socket this process holds without close-on-exec, as the device service's is.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  struct stat heldStat {};
  ASSERT_EQ(::fstat(held, &heldStat), 0);
  const std::string heldLink = "socket:[" + std::to_string(heldStat.st_ino) + "]";

  vesk::shared::Device keyboard;
  keyboard.productID = 6787;
  keyboard.name = "K2";
  DevicePowerManager manager({[keyboard](std::stop_token) { return std::vector<vesk::shared::Device>{keyboard}; },
                              nullptr, {}, logger_.get()});
  manager.reloadDevices();
  ASSERT_TRUE(SpinUntil([&] { return manager.devices().size() == 1; }));

  FrameworkController::Options options;
  options.deivcePowerManager = &manager;
  options.frameworkExecutable = VESK_FRAMEWORK_BIN;
  options.runner = runner_;
  options.retryDelay = 1500ms;
  options.logger = logger_.get();
  FrameworkController controller(options);
  int toggles = 0;
  QObject::connect(&controller, &FrameworkController::showMenuWindowRequested, [&] { ++toggles; });
  const QString announcement = QString::fromUtf8(kTrayConnectedMessage);

  controller.startFramework();
  ASSERT_EQ(runner_->argvs(), std::vector<std::vector<std::string>>{{VESK_FRAMEWORK_BIN}});
  const auto first = controller.startedFramework();
  ASSERT_TRUE(first);
  EXPECT_EQ(ReadFrameworkPidFile(), first);
  // The tray client's first attempt is a timer of this thread, due after the retry delay.
  auto client = std::make_unique<TestClient>(port_);
  ASSERT_TRUE(client->connected());
  ASSERT_TRUE(SpinUntil([&] { return !client->received().empty(); }));
  EXPECT_EQ(client->received(), std::vector<QString>{announcement});

  // The stand-in holds /dev/null as its standard streams and nothing of ours.
  const auto fds = Descriptors(first->pid);
  for (int fd : {0, 1, 2}) EXPECT_EQ(fds.at(fd), "/dev/null") << fd;
  for (const auto& [fd, link] : fds) EXPECT_NE(link, heldLink) << fd;
  ::close(held);

  client->sendTo("trayIcon", R"({"cmd":"10200","modelNumber":"6787","powerStatus":57})");
  ASSERT_TRUE(SpinUntil([&] { return manager.devices()[0]->state().power == 57; }));
  client->sendTo("trayIcon", R"({"cmd":10202})");
  ASSERT_TRUE(SpinUntil([&] { return Logged(" Websocket message format error.\n"); }));
  client->sendTo("trayIcon", R"({"cmd":"10202"})");
  ASSERT_TRUE(SpinUntil([&] { return toggles == 1; }));

  // Killed: launched again once, and the announcement repeats on the new connection.
  client.reset();
  ASSERT_TRUE(SignalFramework(*first, SIGKILL).ok());
  ASSERT_TRUE(SpinUntil([&] { return runner_->launches() == 2; }));
  const auto second = controller.startedFramework();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(ReadFrameworkPidFile(), second);
  client = std::make_unique<TestClient>(port_);
  ASSERT_TRUE(client->connected());
  ASSERT_TRUE(SpinUntil([&] { return !client->received().empty(); }));
  EXPECT_EQ(client->received(), std::vector<QString>{announcement});
  // The killed one was reaped: no zombie stays behind.
  const std::string firstProc = "/proc/" + std::to_string(first->pid);
  EXPECT_TRUE(SpinUntil([&] { return !std::filesystem::exists(firstProc); }));
  SpinFor(2000ms);
  EXPECT_EQ(runner_->launches(), 2u);
  EXPECT_TRUE(IsRunning(*second));
}

}  // namespace
}  // namespace zidi
