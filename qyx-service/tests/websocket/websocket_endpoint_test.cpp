// The WebSocket endpoint's bind: a port busy at start is tried again on the clock until it binds,
// and only the first failure is logged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "qyx-service/websocket/endpoint.h"
#include "tests/support/fake_clock.h"
#include "tests/support/port_squatter.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// The result is that of the TCP connect alone, with no WebSocket handshake: true means that
// something listens on the loopback port. The descriptor is closed either way, so no connection
// stays behind.
bool Connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class WebSocketEndpointBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testsupport::CapturedLog>();
    qyx::log::InitLoggerWithWriter(log_);
  }
  void TearDown() override { qyx::log::InitLogger(); }
  std::shared_ptr<testsupport::CapturedLog> log_;
  qyx::testing::FakeClock clock_{qyx::testing::FakeClock::Mode::kStep};
};

// With an interval of 3s the tries fall at 0, 3, 6, 9 and 12s on the fake clock. The loop leaves
// the clock at 5, 8 and 11s, one second short of the next try, so each pass shows that a single
// second more sets off exactly one.
TEST_F(WebSocketEndpointBindTest, BusyPortIsTriedAgainUntilItBindsAndLoggedOnce) {
  auto squatter = std::make_unique<qyx::testing::PortSquatter>();
  ASSERT_TRUE(squatter->ok());
  const auto port = static_cast<uint16_t>(squatter->port());
  qyx::websocket::Endpoint endpoint(port, nullptr, clock_, 3s);
  EXPECT_FALSE(endpoint.WaitFirstTry());
  // The endpoint must already be in its wait before the clock moves, or the 2s would not count
  // towards its interval.
  ASSERT_TRUE(clock_.WaitSleepers(1));
  // Before the interval has passed nothing is tried.
  clock_.Advance(2s);
  EXPECT_TRUE(clock_.WaitSleepers(1));
  EXPECT_FALSE(clock_.WaitPauses(2, 0s));
  for (int tries = 2; tries <= 4; ++tries) {
    clock_.Advance(1s);
    ASSERT_TRUE(clock_.WaitPauses(tries)) << tries;
    clock_.Advance(2s);
  }
  EXPECT_EQ(endpoint.Port(), 0);
  // The port is freed at 11s, between two tries, so the one at 12s is the first that can bind.
  squatter.reset();
  clock_.Advance(1s);
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return endpoint.Port() == port; }));
  EXPECT_TRUE(Connects(port));
  // Four tries fail, at 0, 3, 6 and 9s, yet one error line is expected.
  EXPECT_EQ(log_->Count("Error starting webSocket server: "), 1);
  EXPECT_EQ(log_->Count("WebSocket server serving on port "), 1);
}

TEST_F(WebSocketEndpointBindTest, StopWhileWaitingToTryAgainEndsAtOnce) {
  qyx::testing::PortSquatter squatter;
  ASSERT_TRUE(squatter.ok());
  std::optional<qyx::websocket::Endpoint> endpoint;
  // The optional lets the test destroy the endpoint while the squatter still holds the port.
  endpoint.emplace(static_cast<uint16_t>(squatter.port()), nullptr, clock_, 3s);
  ASSERT_TRUE(clock_.WaitSleepers(1));
  endpoint.reset();  // joins: the wait between tries is woken, no time passes on the clock
  EXPECT_EQ(clock_.Sleepers(), 0);
}

}  // namespace
