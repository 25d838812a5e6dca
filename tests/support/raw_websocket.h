#pragma once
// A WebSocket client on a plain socket, so that a test can do what no library client does: send
// and never read, or read only when it chooses. Sends and reads wait 10 s at the most.
#include <optional>
#include <string>

namespace qyx::testing {

class RawWebSocket {
 public:
  // Connects to 127.0.0.1:`port` and upgrades; `receive_buffer` > 0 shrinks the socket's receive
  // buffer first.
  explicit RawWebSocket(int port, int receive_buffer = 0);
  ~RawWebSocket();
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  // Whether the server answered the upgrade with 101.
  bool open() const { return open_; }
  // Sends one masked text frame; false once the server has dropped the connection.
  bool SendText(const std::string& text);
  // Reads one unfragmented text frame (a server's frames are not masked).
  std::optional<std::string> ReadText();
  // Reads everything that comes: true when the server ends the connection, false when it keeps
  // it open (a read waits out its limit).
  bool DrainUntilClosed();

 private:
  bool SendAll(const std::string& data);
  bool ReadAll(void* into, size_t n);

  int fd_ = -1;
  bool open_ = false;
};

}  // namespace qyx::testing
