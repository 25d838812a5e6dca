#pragma once
// The devsim daemon's side of the control socket: control commands, the device-side calls of
// devsim_client, and hot-plug subscriptions, one thread per connection.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devsim/world.h"
#include "qyx/result.h"

namespace devsim {

class BluetoothControl;

class Server {
 public:
  Server(World& world, std::string socket_path);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket (mode 0600: whoever reaches it drives the simulated devices) and listens.
  qyx::Status Listen();
  // Accepts connections until Stop; then ends every connection and joins its thread.
  void Serve();
  // Async-signal-safe: wakes Serve to end.
  void Stop();
  // Serves the Bluetooth commands too (before Listen; it must outlive the server).
  void SetBluetooth(BluetoothControl* bluetooth) { bluetooth_ = bluetooth; }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Handle(Connection& conn);
  void ReapFinished();

  World& world_;
  BluetoothControl* bluetooth_ = nullptr;
  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int finished_fd_ = -1;  // an eventfd: a connection's thread has finished (reap it)
  std::mutex connections_mu_;  // guards connections_
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace devsim
