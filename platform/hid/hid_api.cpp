#include "platform/hid/hid_api.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace platform::hid {
namespace {

// A read that no time-out ends still returns this often where the node cannot be waited on.
constexpr int kFallbackReadMs = 250;

// What a blocking read of an opened device waits on: its hidraw node and its wake event fd.
struct Waitable {
  int node = -1;  // -1: the node's descriptor could not be found
  int wake = -1;
};

std::mutex g_waitables_mutex;  // guards g_waitables
std::map<hid_device*, Waitable> g_waitables;

// hidapi keeps the hidraw descriptor private; its hidraw backend's device record starts with it.
// The guess is used only when that descriptor is the character device at `path`.
int NodeDescriptor(hid_device* dev, const char* path) {
  int fd = -1;
  static_assert(sizeof(int) <= sizeof(void*));
  fd = *reinterpret_cast<const int*>(dev);
  struct stat at_path {}, at_fd {};
  if (fd < 0 || path == nullptr || ::stat(path, &at_path) != 0 || ::fstat(fd, &at_fd) != 0) return -1;
  if (!S_ISCHR(at_fd.st_mode) || at_fd.st_rdev != at_path.st_rdev) return -1;
  return fd;
}

Waitable Find(hid_device* dev) {
  std::lock_guard lock(g_waitables_mutex);
  auto it = g_waitables.find(dev);
  return it == g_waitables.end() ? Waitable{} : it->second;
}

hid_device* OpenPath(const char* path) {
  hid_device* dev = hid_open_path(path);
  if (dev == nullptr) return nullptr;
  Waitable waitable{NodeDescriptor(dev, path), ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::lock_guard lock(g_waitables_mutex);
  g_waitables[dev] = waitable;
  return dev;
}

void Close(hid_device* dev) {
  Waitable waitable;
  {
    std::lock_guard lock(g_waitables_mutex);
    auto it = g_waitables.find(dev);
    if (it != g_waitables.end()) {
      waitable = it->second;
      g_waitables.erase(it);
    }
  }
  if (waitable.wake >= 0) ::close(waitable.wake);
  hid_close(dev);
}

void Wake(hid_device* dev) {
  std::lock_guard lock(g_waitables_mutex);
  auto it = g_waitables.find(dev);
  if (it == g_waitables.end() || it->second.wake < 0) return;
  const uint64_t one = 1;
  while (::write(it->second.wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

int ReadTimeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  if (milliseconds == 0) return hid_read_timeout(dev, data, length, 0);
  const Waitable waitable = Find(dev);
  if (waitable.node < 0 || waitable.wake < 0) {
    return hid_read_timeout(dev, data, length, milliseconds < 0 ? kFallbackReadMs : milliseconds);
  }
  // A reply wait (with a time-out) wakes like a blocking read, so closing a device never waits
  // out the rest of a reply time-out.
  pollfd fds[2] = {{waitable.node, POLLIN, 0}, {waitable.wake, POLLIN, 0}};
  if (milliseconds < 0) {
    if (::poll(fds, 2, -1) < 0) return 0;  // interrupted: the caller reads again
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int rc = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (rc > 0) break;
      if (rc == 0 || errno != EINTR) return 0;  // the time-out
    }
  }
  if ((fds[1].revents & POLLIN) != 0) {
    uint64_t count = 0;
    while (::read(waitable.wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
    return 0;
  }
  // A report, or the node's end (unplugged): hidapi reads it or reports the error.
  return hid_read_timeout(dev, data, length, 0);
}

int Read(hid_device* dev, unsigned char* data, size_t length) { return ReadTimeout(dev, data, length, -1); }

}  // namespace

const HidApi& RealHidApi() {
  static const HidApi api{
      .init = hid_init,
      .enumerate = hid_enumerate,
      .free_enumeration = hid_free_enumeration,
      .open_path = OpenPath,
      .write = hid_write,
      .read = Read,
      .read_timeout = ReadTimeout,
      .close = Close,
      .error = hid_error,
      .get_manufacturer_string = hid_get_manufacturer_string,
      .get_product_string = hid_get_product_string,
      .get_serial_number_string = hid_get_serial_number_string,
      .wake = Wake,
  };
  return api;
}

}  // namespace platform::hid
