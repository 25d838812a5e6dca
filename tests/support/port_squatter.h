#pragma once
// A listening socket on 127.0.0.1 that holds a port, so a test can show what a program does
// when a port it wants is taken.
namespace qyx::testing {

class PortSquatter {
 public:
  // Port 0 takes any free port. ok() tells whether the port could be held.
  explicit PortSquatter(int port = 0);
  ~PortSquatter();
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qyx::testing
