// The WebSocket endpoint over real connections (a websocketpp client; built as C++17 like the
// server). Ports are chosen by the system: nothing assumes 9013 is free.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "log_capture.h"
#include "qyx-service/websocket/server.h"
#include "qyx-service/websocket/websocket.h"
#include "tests/support/raw_websocket.h"

namespace {

using Client = websocketpp::client<websocketpp::config::asio_client>;
using namespace std::chrono_literals;

// One client connection on its own thread; messages received are kept.
class Connection {
 public:
  // All handlers are set before the thread starts, as they run on it. The constructor does not
  // wait for the handshake; a test calls WaitState for that.
  Connection(uint16_t port, const std::string& origin) {
    client_.clear_access_channels(websocketpp::log::alevel::all);
    client_.clear_error_channels(websocketpp::log::elevel::all);
    client_.init_asio();
    client_.set_open_handler([this](websocketpp::connection_hdl) { Set(State::kOpen); });
    client_.set_fail_handler([this](websocketpp::connection_hdl hdl) {
      // Written before Set takes the mutex, so a test that has seen kFailed from WaitState can
      // read the status without a lock.
      status_ = client_.get_con_from_hdl(hdl)->get_response_code();
      Set(State::kFailed);
    });
    client_.set_close_handler([this](websocketpp::connection_hdl) { Set(State::kClosed); });
    client_.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr msg) {
      std::lock_guard lock(mutex_);
      messages_.push_back(msg->get_payload());
      changed_.notify_all();
    });
    websocketpp::lib::error_code ec;
    // The path is arbitrary: the tests expect the server to accept the upgrade whatever is asked
    // for.
    con_ = client_.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/any/path", ec);
    // An empty origin sends no Origin header at all, as a client outside a browser would.
    if (!origin.empty()) con_->append_header("Origin", origin);
    client_.connect(con_);
    thread_ = std::thread([this] { client_.run(); });
  }
  // Waiting for the state first settles a handshake still under way, so that an opened connection
  // gets its close frame. The stop then makes run() return, without which the join could hang on a
  // connection that stays open.
  ~Connection() {
    websocketpp::lib::error_code ec;
    if (WaitState() == State::kOpen) client_.close(con_, websocketpp::close::status::normal, "", ec);
    client_.stop();
    thread_.join();
  }
  enum class State { kConnecting, kOpen, kFailed, kClosed };
  // Gives up after 10s and then returns kConnecting, so a comparison with the expected state fails
  // instead of hanging. Once the handshake is decided it returns the current state at once, which
  // may already be kClosed.
  State WaitState() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return state_ != State::kConnecting; });
    return state_;
  }
  int Status() const { return status_; }
  // False after 10s. A refused handshake ends in kFailed and does not count as closed.
  bool WaitClosed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return state_ == State::kClosed; });
  }
  void Send(const std::string& text) {
    websocketpp::lib::error_code ec;
    client_.send(con_, text, websocketpp::frame::opcode::text, ec);
    // A fatal assertion leaves only this method; the calling test goes on.
    ASSERT_FALSE(ec) << ec.message();
  }
  // Waits for the n-th message (1-based).
  std::optional<std::string> Message(size_t n) {
    std::unique_lock lock(mutex_);
    // Messages are kept after being read, so the same number can be asked for again; nullopt after
    // 10s makes a comparison with the expected text fail.
    if (!changed_.wait_for(lock, 10s, [&] { return messages_.size() >= n; })) return std::nullopt;
    return messages_[n - 1];
  }
  // Does not wait, so it means something only after a later event shows that everything before it
  // was handled.
  size_t Count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  void Set(State s) {
    std::lock_guard lock(mutex_);
    state_ = s;
    changed_.notify_all();
  }
  Client client_;
  Client::connection_ptr con_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kConnecting;
  std::vector<std::string> messages_;
  int status_ = 0;
};

// Runs a server on its own thread for each test. Tests reach it through Connection objects local
// to the test body, which are therefore closed before TearDown stops the server. The toast
// callback runs on the server's side, so toasts_ is shared between threads and read through
// Toasts().
class WebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<qyx::websocket::Server>(
        [this](const std::string& name, const std::string& device_name, const std::string& pid,
               const std::string& message) {
          std::lock_guard lock(mutex_);
          toasts_.push_back(name + "|" + device_name + "|" + pid + "|" + message);
        },
        limits_);
    std::string error;
    // Port 0 lets the system choose, and Port() tells the result. Listening starts before the
    // thread does, so a client can connect as soon as SetUp returns.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0, &error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    // Run must be told to end before the join, which would otherwise wait forever.
    server_->Stop();
    thread_.join();
  }
  std::vector<std::string> Toasts() {
    std::lock_guard lock(mutex_);
    return toasts_;
  }

  qyx::websocket::ServerLimits limits_;
  std::unique_ptr<qyx::websocket::Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> toasts_;
};

// The first four messages expect no reply, so the answer to the fifth must be message 1. Since one
// connection is answered in order, that reply also shows that the earlier four were handled, and
// the count and the toasts can be checked without waiting.
TEST_F(WebSocketServerTest, AnswersKeepsTheConnectionAfterBadXmlAndPostsDpiToasts) {
  Connection c(server_->Port(), "");
  ASSERT_EQ(c.WaitState(), Connection::State::kOpen);
  c.Send("<root><command>ShowToast</command><command_type>DPI</command_type></root>");
  c.Send("this is <not xml");
  c.Send("<root><command>getmacrolist</command></root>");
  c.Send("<root><command>ShowToast</command><command_type>dpi</command_type><device>6787</device>"
         "<model_name>M1</model_name><text>800</text></root>");
  c.Send("<request><command>GetLumoSyncState</command><device>6787</device><dongleSn>D\"1</dongleSn></request>");
  EXPECT_EQ(c.Message(1), "{\"command\":\"GetLumoSyncState\",\"device\":\"6787\",\"dongleSN\":\"D\\\"1\","
                          "\"deviceSN\":\"\",\"1\":false}");
  c.Send("<root><command>GetMacroList</command><device>6787</device></root>");
  EXPECT_EQ(c.Message(2), "{\"command\":\"GetMacroList\",\"device\":\"6787\", \"macro_list_id\":[], "
                          "\"macro_list_name\":[], \"macro_list_filepath\":[], \"macro_list_mode\":[], "
                          "\"result\":false}");
  EXPECT_EQ(c.Count(), 2u);  // nothing for the others
  EXPECT_EQ(Toasts(), std::vector<std::string>{"com.vesk.qyx.event.showtoast|M1|6787|800"});
}

TEST_F(WebSocketServerTest, OriginsDecideTheUpgrade) {
  {
    Connection foreign(server_->Port(), "http://evil.example");
    EXPECT_EQ(foreign.WaitState(), Connection::State::kFailed);
    // The refusal comes as an HTTP status during the handshake, so the connection never opens.
    EXPECT_EQ(foreign.Status(), 403);
  }
  {
    Connection local(server_->Port(), "http://localhost:1042");
    EXPECT_EQ(local.WaitState(), Connection::State::kOpen);
  }
}

// A tenth of the endpoint's limits, to keep the test small.
class LimitedWebSocketServerTest : public WebSocketServerTest {
 protected:
  LimitedWebSocketServerTest() {
    limits_.max_message = 4096;
    limits_.max_connections = 2;
  }
};

TEST_F(LimitedWebSocketServerTest, AMessageOverTheLimitClosesItsConnectionOnly) {
  Connection other(server_->Port(), "");
  ASSERT_EQ(other.WaitState(), Connection::State::kOpen);
  {
    Connection big(server_->Port(), "");
    ASSERT_EQ(big.WaitState(), Connection::State::kOpen);
    // The 4096 letters alone reach the limit and the tags take the message over it.
    big.Send("<root><command>GetMacroList</command><text>" + std::string(4096, 'x') + "</text></root>");
    EXPECT_TRUE(big.WaitClosed());
    EXPECT_EQ(big.Count(), 0u);
  }
  // This connection was open throughout, so its answer shows that the server dropped only the
  // offender.
  other.Send("<root><command>GetLumoSyncState</command><device>1</device></root>");
  EXPECT_EQ(other.Message(1), "{\"command\":\"GetLumoSyncState\",\"device\":\"1\",\"1\":false}");
}

TEST_F(LimitedWebSocketServerTest, UpgradesBeyondTheConnectionLimitAreRefusedUntilOneCloses) {
  // Held by pointer so that it can be closed in the middle of the test, while the second one stays
  // open.
  auto first = std::make_unique<Connection>(server_->Port(), "");
  Connection second(server_->Port(), "");
  ASSERT_EQ(first->WaitState(), Connection::State::kOpen);
  ASSERT_EQ(second.WaitState(), Connection::State::kOpen);
  {
    Connection third(server_->Port(), "");
    EXPECT_EQ(third.WaitState(), Connection::State::kFailed);
    EXPECT_EQ(third.Status(), 503);
  }
  first.reset();
  // The server counts the connection gone once its close handshake has ended on its side.
  bool opened = false;
  // Each refused attempt ends before the next begins and takes no place itself, so the loop
  // succeeds as soon as the first connection's place is free.
  for (int i = 0; i < 100 && !opened; ++i) {
    Connection again(server_->Port(), "");
    opened = again.WaitState() == Connection::State::kOpen;
  }
  EXPECT_TRUE(opened);
}

// Replies of 16 KB against a limit of 64 KiB waiting.
class UnreadWebSocketServerTest : public WebSocketServerTest {
 protected:
  // That is 65536 bytes, room for about four replies of 16 KB.
  UnreadWebSocketServerTest() { limits_.max_queued_output = 64u << 10; }
};

TEST_F(UnreadWebSocketServerTest, AClientThatNeverReadsIsClosedOnceAndOthersAreServed) {
  // The logger is global, so the lines the server thread writes from here on land in this capture.
  auto log = std::make_shared<testsupport::CapturedLog>();
  qyx::log::InitLoggerWithWriter(log);
  // The reply repeats the device value, which is what makes it as large as the request.
  const std::string request =
      "<root><command>GetMacroList</command><device>" + std::string(16000, 'x') + "</device></root>";
  qyx::testing::RawWebSocket flood(server_->Port(), 4096);
  ASSERT_TRUE(flood.open());
  bool answered = false;
  // 500 replies would be 8 MB waiting if every one were kept.
  for (int sent = 0; sent < 500 && flood.SendText(request); ++sent) {
    // After three requests whose replies nobody has read, a second client must still get its
    // answer.
    if (sent == 2) {
      Connection other(server_->Port(), "");
      ASSERT_EQ(other.WaitState(), Connection::State::kOpen);
      other.Send("<root><command>GetLumoSyncState</command><device>1</device></root>");
      answered = other.Message(1) == "{\"command\":\"GetLumoSyncState\",\"device\":\"1\",\"1\":false}";
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(flood.DrainUntilClosed()) << "the server kept the connection of a client that does not read";
  // Counted before the logger is put back. Many replies may be due when the limit is passed, but
  // the closing must be logged once and not for each of them.
  const int closed = log->Count("Error writing message: websocket: ");
  qyx::log::InitLogger();
  EXPECT_EQ(closed, 1);
}

TEST_F(WebSocketServerTest, AReceivedMessageIsLoggedByItsHeadOnly) {
  auto log = std::make_shared<testsupport::CapturedLog>();
  qyx::log::InitLoggerWithWriter(log);
  qyx::log::SetGlobalLevel(qyx::log::Level::Debug);
  Connection c(server_->Port(), "");
  ASSERT_EQ(c.WaitState(), Connection::State::kOpen);
  const std::string request =
      "<root><command>GetLumoSyncState</command><device>1</device><text>" + std::string(100000, 'x') + "</text></root>";
  c.Send(request);
  // The reply shows that the request was handled, so its log line is already in the capture.
  ASSERT_TRUE(c.Message(1));
  std::vector<std::string> received;
  for (const auto& m : log->Messages()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (m.rfind("WebSocket Server received: ", 0) == 0) received.push_back(m);
  }
  qyx::log::InitLogger();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "WebSocket Server received: " + request.substr(0, qyx::websocket::kLoggedMessageBytes) +
                             "... (" + std::to_string(request.size()) + " bytes)");
}

// Checks the defaults themselves, then sends 1048577 bytes, one over the limit, through a server
// that uses them.
TEST_F(WebSocketServerTest, DefaultLimitsFitTheRequests) {
  const qyx::websocket::ServerLimits defaults;
  EXPECT_EQ(defaults.max_message, 1u << 20);
  EXPECT_GE(defaults.max_connections, 8u);
  // A request's reply is about its size: a few requests' replies may wait.
  EXPECT_GE(defaults.max_queued_output, 2 * defaults.max_message);
  Connection big(server_->Port(), "");
  ASSERT_EQ(big.WaitState(), Connection::State::kOpen);
  big.Send(std::string((1u << 20) + 1, ' '));
  EXPECT_TRUE(big.WaitClosed());
}

// The endpoint belongs to the process, not to a fixture: after the first InitOnPort, further calls
// must leave the same port serving. It starts in the background, so the port is polled for up to
// 5s (500 times 10ms) and reads 0 until then.
TEST(WebSocketEndpointTest, ServedOncePerProcessAndABusyPortIsReported) {
  // A second server on the endpoint's port fails to listen (no address reuse).
  qyx::websocket::InitOnPort(0);
  for (int i = 0; i < 500 && qyx::websocket::ServingPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  const uint16_t port = qyx::websocket::ServingPort();
  ASSERT_NE(port, 0);
  qyx::websocket::Init();  // a restart: same endpoint, still serving
  qyx::websocket::InitOnPort(0);
  EXPECT_EQ(qyx::websocket::ServingPort(), port);
  // No toast callback is needed, as this server never gets to accept a message.
  qyx::websocket::Server other(nullptr);
  std::string error;
  EXPECT_FALSE(other.Listen("127.0.0.1", port, &error));
  EXPECT_FALSE(error.empty());
  Connection c(port, "");
  ASSERT_EQ(c.WaitState(), Connection::State::kOpen);
  c.Send("<root><command>GetLumoSyncState</command><device>1</device></root>");
  EXPECT_EQ(c.Message(1), "{\"command\":\"GetLumoSyncState\",\"device\":\"1\",\"1\":false}");
}

}  // namespace
