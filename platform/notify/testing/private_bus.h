#pragma once
// A private D-Bus session bus for one test: starts its own dbus-daemon, points
// DBUS_SESSION_BUS_ADDRESS at it while it lives, and stops the daemon (and restores the
// variable) when destroyed. Create it before starting threads that read the environment.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "qyx/result.h"

namespace platform::notify {

class PrivateBus {
 public:
  static qyx::Result<std::unique_ptr<PrivateBus>> Start();

  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  PrivateBus(pid_t pid, std::string address, std::optional<std::string> previousAddress)
      : pid_(pid), address_(std::move(address)), previousAddress_(std::move(previousAddress)) {}

  pid_t pid_;
  std::string address_;
  std::optional<std::string> previousAddress_;
};

}  // namespace platform::notify
