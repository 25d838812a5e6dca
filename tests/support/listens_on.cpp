/*
 * Finds a listening socket's holder by joining two views in /proc: the TCP table gives the
 * socket's inode, and the process's fd links show whether it has that inode open. The port helper
 * binds to port 0 and reads back the kernel's choice.
 */
#include "tests/support/listens_on.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qyx::testing {

bool ListensOn(pid_t pid, int port) {
  char local[32];
  // The table shows the address as a hex word in host byte order, 0100007F on a little-endian
  // machine; port 1450 gives "0100007F:05AA".
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  // The process's own network namespace's table (a program in a private one has its own).
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::string inode;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        node;
    // 0A is the listening state; connections accepted on the port have the same local address but
    // another state.
    if (local_address == local && state == "0A") inode = node;
  }
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  std::error_code ec;
  // If the folder cannot be opened, ec makes the loop empty and the answer false.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).string() == want) return true;
  }
  return false;
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace qyx::testing
