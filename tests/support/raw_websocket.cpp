/*
 * Speaks the client side of the WebSocket handshake and framing by hand over one blocking TCP
 * socket. The constructor connects and upgrades, and open_ turns true only when the answer starts
 * with the 101 status, so a caller checks open() before anything else. SendText and ReadText build
 * and parse frames on top of SendAll and ReadAll, which loop until the full count has moved or the
 * socket fails.
 */
#include "tests/support/raw_websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qyx::testing {

RawWebSocket::RawWebSocket(int port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The size has to be set before connect, because TCP settles its window scaling in the
  // handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!SendAll(upgrade)) return;
  // The answer's head, byte by byte so nothing after it is taken.
  std::string head;
  char c = 0;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
  open_ = head.rfind("HTTP/1.1 101", 0) == 0;
}

RawWebSocket::~RawWebSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawWebSocket::SendText(const std::string& text) {
  std::string frame(1, static_cast<char>(0x81));
  const uint64_t n = text.size();
  // The shortest length form, as the protocol demands.
  if (n < 126) {
    // The top bit says a mask follows, the low seven bits hold the length: 5 bytes of text give
    // 0x85.
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    // The high byte goes first: a length of 300 is sent as 0x01 0x2C.
    for (int shift : {8, 0}) frame += static_cast<char>((n >> shift) & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  // A client must mask, and a mask other than zero shows a server that forgets to unmask.
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return SendAll(frame);
}

std::optional<std::string> RawWebSocket::ReadText() {
  unsigned char head[2];
  if (!ReadAll(head, 2)) return std::nullopt;
  uint64_t n = head[1] & 0x7F;
  if (n >= 126) {
    unsigned char ext[8];
    const size_t bytes = n == 126 ? 2 : 8;
    if (!ReadAll(ext, bytes)) return std::nullopt;
    n = 0;
    // Puts the big-endian length back together: 0x01 0x2C gives (1 << 8) | 0x2C = 300.
    for (size_t i = 0; i < bytes; ++i) n = (n << 8) | ext[i];
  }
  std::string payload(n, '\0');
  if (n > 0 && !ReadAll(payload.data(), n)) return std::nullopt;
  return payload;
}

bool RawWebSocket::DrainUntilClosed() {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) continue;
    // A reset also counts as the server ending the connection; a read that timed out leaves a
    // different errno and gives false.
    return got == 0 || errno == ECONNRESET;
  }
}

bool RawWebSocket::SendAll(const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the test program. send may also take only part of the data, hence the loop.
    const ssize_t sent = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

bool RawWebSocket::ReadAll(void* into, size_t n) {
  auto* out = static_cast<char*>(into);
  for (size_t at = 0; at < n;) {
    const ssize_t got = ::recv(fd_, out + at, n - at, 0);
    if (got <= 0) return false;
    at += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace qyx::testing
