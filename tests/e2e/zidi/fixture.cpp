/*
 * Finds processes through /proc and queries the hub over a WebSocket. Processes are matched by the
 * target of their exe link, not by their arguments. Hub calls block: each opens its own connection
 * and runs Qt's event loop until the reply or a timeout.
 */
#include "tests/e2e/zidi/fixture.h"

#include <fstream>

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include "platform/desktop/testing/qt_wait.h"

namespace zidi_e2e {

std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string ExeOf(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : target.string();
}

std::vector<pid_t> ProcessesOf(const std::string& exe) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // /proc also holds names such as "self" and "meminfo", which std::stoi would throw on.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (ExeOf(pid) == exe) pids.push_back(pid);
  }
  return pids;
}

int FreePort() { return qyx::testing::FreeLoopbackPort(); }

std::optional<json> HubRequest(int port, json request) {
  // QCoreApplication keeps a reference to argc and uses argv for its whole life, so both are
  // static.
  static int argc = 1;
  static char name[] = "zidi_app_e2e_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
  request["id"] = 1;
  QWebSocket socket;
  std::optional<json> reply;
  QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
    auto message = json::parse(text.toStdString(), nullptr, false);
    if (message.is_object() && message.value("id", 0) == 1) reply = message;
  });
  // open() returns before the handshake is done, so the request is sent from this signal.
  QObject::connect(&socket, &QWebSocket::connected,
                   [&] { socket.sendTextMessage(QString::fromStdString(request.dump())); });
  socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/?role=test").arg(port)));
  platform::desktop::testing::SpinUntil([&] { return reply.has_value(); }, 3s);
  socket.close();
  platform::desktop::testing::SpinFor(20ms);
  return reply;
}

// For "clients" the hub receives {"cmd":"clients","id":1}.
std::optional<json> HubCommand(int port, const std::string& cmd) { return HubRequest(port, {{"cmd", cmd}}); }

}  // namespace zidi_e2e
