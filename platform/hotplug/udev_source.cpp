/*
 * Turns udev's hidraw events into added and removed callbacks, made from one worker thread. Start
 * sets up the udev context, monitor and eventfd on the caller's thread, so a setup failure comes
 * back as its status, then moves them into the worker. The worker enumerates the nodes already
 * there, then polls the monitor and the eventfd; both stages describe, match and record a node in
 * the same way. Stop writes to the eventfd to wake the poll, then joins the worker.
 */
#include "platform/hotplug/udev_source.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/hotplug/report_descriptor.h"
#include "qyx/guarded.h"
#include "qyx/thread_name.h"
#include "qyx/unique_fd.h"

namespace platform::hotplug {
namespace {

// libudev handles are reference counted, so each deleter here drops one reference rather than
// freeing the object outright.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
};
struct MonitorDeleter {
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
struct EnumerateDeleter {
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
struct DeviceDeleter {
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using MonitorPtr = std::unique_ptr<udev_monitor, MonitorDeleter>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, EnumerateDeleter>;
using DevicePtr = std::unique_ptr<udev_device, DeviceDeleter>;

using Fd = qyx::UniqueFd;

std::string Property(udev_device* dev, const char* key) {
  const char* v = udev_device_get_property_value(dev, key);
  return v ? v : "";
}

// The report descriptor is binary (it holds NULs), so it is read from sysfs directly rather
// than through udev's text attribute interface.
std::vector<uint8_t> ReadReportDescriptor(udev_device* hid) {
  const char* syspath = udev_device_get_syspath(hid);
  if (!syspath) return {};
  // A file that cannot be opened gives an empty vector, not an error.
  std::ifstream in(std::string(syspath) + "/report_descriptor", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parents looked up here are borrowed: libudev ties them to the child device, so they must not
// go into a DevicePtr, which would drop a reference nobody took.
std::optional<HidrawProperties> Describe(udev_device* hidraw) {
  const char* devnode = udev_device_get_devnode(hidraw);
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
  if (!devnode || !hid) return std::nullopt;
  HidrawProperties props;
  props.devnode = devnode;
  props.hid_id = Property(hid, "HID_ID");
  props.hid_uniq = Property(hid, "HID_UNIQ");
  props.report_descriptor = ReadReportDescriptor(hid);
  if (udev_device* intf = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_interface")) {
    if (const char* n = udev_device_get_sysattr_value(intf, "bInterfaceNumber")) {
      // sysfs writes this number in hexadecimal, so "0a" gives 10. Without a USB interface above
      // the node, the field keeps its default.
      props.interface_number = static_cast<int>(std::strtol(n, nullptr, 16));
    }
  }
  return props;
}

class UdevSource final : public Source {
 public:
  ~UdevSource() override { Stop(); }

  qyx::Status Start(Added added, Removed removed) override {
    std::lock_guard lock(lifecycle_mutex_);
    // The thread stays joinable after its loop has ended, so a restart is refused until a Stop
    // from another thread has joined it.
    if (thread_.joinable()) return qyx::Error{"hot-plug source already started"};
    UdevPtr u(udev_new());
    if (!u) return qyx::Error{"udev_new failed"};
    // The "udev" group delivers events after udevd has handled them, unlike the raw "kernel"
    // group, so the device node and properties are ready to read.
    MonitorPtr mon(udev_monitor_new_from_netlink(u.get(), "udev"));
    if (!mon) return qyx::Error{"udev_monitor_new_from_netlink failed"};
    if (udev_monitor_filter_add_match_subsystem_devtype(mon.get(), "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(mon.get()) < 0) {
      return qyx::Error{"cannot enable the udev monitor"};
    }
    // The worker holds its own reference, which keeps the descriptor open for as long as it polls.
    auto stop = std::make_shared<Fd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop->get() < 0) return qyx::Error{std::string("eventfd: ") + std::strerror(errno)};
    stop_ = stop;
    thread_ = std::thread([this, u = std::move(u), mon = std::move(mon), stop, added = std::move(added),
                           removed = std::move(removed)]() mutable {
      qyx::NameThisThread("hotplug");
      Run(u.get(), mon.get(), stop->get(), added, removed);
    });
    return {};
  }

  void Stop() override {
    std::lock_guard lock(lifecycle_mutex_);
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // The eventfd is never read, so one write leaves it readable for good: a Stop that comes
    // during enumeration is still seen at the first poll.
    [[maybe_unused]] ssize_t n = ::write(stop_->get(), &one, sizeof one);
    // From inside a callback only the signal is sent: the loop ends when the callback returns,
    // and the owner's next Stop (or the destructor) joins it.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
    stop_.reset();
  }

 private:
  void Run(udev* u, udev_monitor* mon, int stop_fd, const Added& added, const Removed& removed) {
    // Used by this thread alone, so it needs no lock. Each run starts empty and reports the nodes
    // present as added again.
    HidrawPresence present;
    auto arrive = [&](udev_device* dev) {
      const char* syspath = udev_device_get_syspath(dev);
      if (!syspath) return;
      auto props = Describe(dev);
      if (!props) return;
      // Only matching nodes are recorded, so the removal of another hidraw device finds no entry
      // and stays silent.
      if (auto iface = MatchHidraw(*props); iface && present.Arrive(syspath, *iface)) {
        ReportGuarded("hot-plug added callback", added, *iface);
      }
    };

    EnumeratePtr en(udev_enumerate_new(u));
    if (en && udev_enumerate_add_match_subsystem(en.get(), "hidraw") >= 0 && udev_enumerate_scan_devices(en.get()) >= 0) {
      udev_list_entry* entry = nullptr;
      udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
        // Null when the node vanished between the scan and this call.
        DevicePtr dev(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
        if (dev) arrive(dev.get());
      }
    }

    pollfd fds[2] = {{udev_monitor_get_fd(mon), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the monitor, so events still queued when Stop is called are dropped.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      DevicePtr dev(udev_monitor_receive_device(mon));
      if (!dev) continue;
      const char* action = udev_device_get_action(dev.get());
      const char* syspath = udev_device_get_syspath(dev.get());
      if (!action || !syspath) continue;
      const std::string act = action;
      if (act == "add") {
        arrive(dev.get());
      } else if (act == "remove") {
        // A removed device's sysfs files may be gone, so the callback gets the description saved
        // on arrival.
        if (auto gone = present.Leave(syspath)) ReportGuarded("hot-plug removed callback", removed, *gone);
      }
    }
  }

  std::mutex lifecycle_mutex_;
  std::shared_ptr<Fd> stop_;
  std::thread thread_;
};

}  // namespace

bool HidrawPresence::Arrive(const std::string& syspath, const HidInterface& iface) {
  // emplace leaves an existing entry alone and returns false in second, so a repeated arrival
  // keeps the first description.
  return present_.emplace(syspath, iface).second;
}

std::optional<HidInterface> HidrawPresence::Leave(const std::string& syspath) {
  auto it = present_.find(syspath);
  if (it == present_.end()) return std::nullopt;
  HidInterface gone = std::move(it->second);
  present_.erase(it);
  return gone;
}

void ReportGuarded(const char* where, const std::function<void(const HidInterface&)>& callback,
                   const HidInterface& iface) noexcept {
  // The owner's callback runs on the udev thread: nothing it throws may end that thread.
  qyx::Guarded(where, [&] {
    // Calling an empty std::function would throw bad_function_call, which the guard would then
    // report.
    if (callback) callback(iface);
  });
}

std::unique_ptr<Source> MakeUdevSource() { return std::make_unique<UdevSource>(); }

}  // namespace platform::hotplug
