/*
 * Each call makes its own connection: it sends the request as one line, reads up to the newline
 * and closes. Failures come back as a JSON object with "ok" false, so a test checks one shape.
 */
#include "tests/support/devsim_control.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/wait_for.h"

namespace qyx::testing {

nlohmann::json DevsimCall(const std::string& socket_path, const nlohmann::json& request) {
  using nlohmann::json;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return json{{"ok", false}, {"error", "connect failed"}};
  }
  // dump() escapes newlines inside strings, so the added one is the only newline sent and marks
  // the request's end.
  const std::string line = request.dump() + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return json{{"ok", false}, {"error", "write failed"}};
  }
  // A simulator that never answers must not hold the test for ever.
  const timeval limit{kDefaultWait.count() / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') reply.push_back(ch);
  ::close(fd);
  // With exceptions off, bad text gives a discarded value, which is not an object; the reply is
  // then returned as received, empty if nothing came.
  json parsed = json::parse(reply, nullptr, false);
  return parsed.is_object() ? parsed : json{{"ok", false}, {"error", "unreadable reply"}, {"reply", reply}};
}

std::vector<nlohmann::json> FiveDevicePlugs() {
  using json = nlohmann::json;
  // A brace list made up of name-value pairs becomes a JSON object. The serials all differ, since
  // two plugs share pid 6787, and the paired devices use report ids 5 to 8 without overlap.
  return {
      {{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", "KB0000000001"}},
      {{"cmd", "plug"}, {"preset", "keyboard"}, {"pid", 6787}, {"serial", "KB0000000002"}},
      {{"cmd", "plug"}, {"preset", "mouse"}, {"pid", 6802}, {"serial", "MS0000000001"}},
      {{"cmd", "plug"},
       {"preset", "receiver"},
       {"pid", 6862},
       {"serial", "RC0000000001"},
       {"paired", json::array({{{"pid", 6787}, {"serial", "KB0000000003"}, {"control_report_id", 5},
                                {"event_report_id", 6}},
                               {{"pid", 6802}, {"serial", "MS0000000002"}, {"control_report_id", 7},
                                {"event_report_id", 8}}})}},
  };
}

}  // namespace qyx::testing
