/*
 * Picks the folders the program reads the system from, each movable by an environment variable
 * that counts only when it starts with a slash.
 */
#include "zidi/SystemSources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zidi {

platform::permissions::PermissionProbe MakeSystemPermissionProbe() {
  platform::permissions::PermissionProbe::Environment environment;
  if (const char* root = std::getenv("VESK_PERMISSION_ROOT"); root && root[0] == '/') {
    environment.sysRoot = std::string(root) + "/sys";
    environment.devRoot = std::string(root) + "/dev";
  }
  environment.readable = [](const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO or device, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  return platform::permissions::PermissionProbe(std::move(environment));
}

std::filesystem::path HardwareRoot() {
  const char* root = std::getenv("VESK_HARDWARE_ROOT");
  return root && root[0] == '/' ? std::filesystem::path(root) : std::filesystem::path("/");
}

}  // namespace zidi
