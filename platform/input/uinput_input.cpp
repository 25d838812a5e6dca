/*
 * Turns Mac key codes into Linux key events and writes them to the descriptor the maker supplies,
 * which the object then owns. While that descriptor is -1 the posting calls return at once. Each
 * one holds post_mutex_ over its whole sequence, so presses from different threads do not mix.
 * Text and interceptor settings only log that they need X.
 */
#include "platform/input/uinput_input.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/input/key_map.h"
#include "qyx/catalogue.h"
#include "qyx/logger.h"

namespace platform::input {
namespace {

// Slept after each press and release in CombinationKey with the mutex held: three keys take at
// least 6 * 1.5 = 9 ms.
constexpr auto kKeyGap = std::chrono::microseconds(1500);

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

qyx::Result<int> MakeUinputKeyboard(const std::string& path) {
  // O_NONBLOCK is why keyLocked has to handle EAGAIN.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return qyx::Error{ErrnoText(path.c_str())};
  auto fail = [fd](const char* what) -> qyx::Result<int> {
    // The text is built before close, which may overwrite errno.
    std::string text = ErrnoText(what);
    ::close(fd);
    return qyx::Error{std::move(text)};
  };
  if (::ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) return fail("UI_SET_EVBIT EV_KEY");
  if (::ioctl(fd, UI_SET_EVBIT, EV_SYN) < 0) return fail("UI_SET_EVBIT EV_SYN");
  // The kernel drops events for keys not declared before UI_DEV_CREATE.
  for (const auto& key : KeyMappings()) {
    if (::ioctl(fd, UI_SET_KEYBIT, key.evdev) < 0) return fail("UI_SET_KEYBIT");
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = qyx::catalogue::kVendorID;
  setup.id.product = 0x0001;
  std::snprintf(setup.name, sizeof setup.name, "%s", "VESK virtual keyboard");
  if (::ioctl(fd, UI_DEV_SETUP, &setup) < 0) return fail("UI_DEV_SETUP");
  if (::ioctl(fd, UI_DEV_CREATE) < 0) return fail("UI_DEV_CREATE");
  return fd;
}

UinputInput::UinputInput(const UinputDeviceMaker& make) {
  auto fd = make();
  if (!fd.ok()) {
    QLOG_ERROR("Synthetic input through uinput is not available: %s", fd.error().c_str());
    return;
  }
  fd_ = *fd;
}

UinputInput::~UinputInput() {
  if (fd_ < 0) return;
  ::ioctl(fd_, UI_DEV_DESTROY);  // fails harmlessly on a pipe
  ::close(fd_);
}

void UinputInput::keyLocked(uint16_t evdev, bool down) {
  // Zeroed, so both events carry a zero time.
  input_event events[2]{};
  events[0].type = EV_KEY;
  events[0].code = evdev;
  events[0].value = down ? 1 : 0;
  events[1].type = EV_SYN;
  events[1].code = SYN_REPORT;
  events[1].value = 0;
  const char* bytes = reinterpret_cast<const char*>(events);
  size_t left = sizeof events;
  // A short write resumes where it stopped: after 24 of 48 bytes only the SYN_REPORT is left.
  while (left > 0) {
    const ssize_t n = ::write(fd_, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The reader is behind: give it a moment rather than drop half an event.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (n <= 0) {
      QLOG_ERROR("uinput write failed: %s", std::strerror(errno));
      return;
    }
    bytes += n;
    left -= static_cast<size_t>(n);
  }
}

void UinputInput::PostSystemFunctionKey(uint16_t mac_key) {
  if (fd_ < 0) return;
  // ShortcutModifier gives a Mac code too, so it needs the same lookup: key 12 leads to Control,
  // 48 to Alt.
  auto modifier = LookupMacKey(ShortcutModifier(mac_key));
  auto key = LookupMacKey(mac_key);
  // Both are resolved before the first write, so an unknown key cannot leave the modifier held
  // down.
  if (!modifier || !key) return;
  std::lock_guard lock(post_mutex_);
  keyLocked(modifier->evdev, true);
  keyLocked(key->evdev, true);
  keyLocked(modifier->evdev, false);
  keyLocked(key->evdev, false);
}

void UinputInput::ShowDesktop() {
  if (fd_ < 0) return;
  std::lock_guard lock(post_mutex_);
  keyLocked(KEY_LEFTMETA, true);
  keyLocked(KEY_D, true);
  keyLocked(KEY_D, false);
  keyLocked(KEY_LEFTMETA, false);
}

void UinputInput::CombinationKey(std::span<const uint16_t> mac_keys) {
  if (fd_ < 0) return;
  std::vector<uint16_t> keys;
  for (uint16_t mac : mac_keys) {
    // Codes without a mapping are left out; the rest keep their order.
    if (auto key = LookupMacKey(mac)) keys.push_back(key->evdev);
  }
  std::lock_guard lock(post_mutex_);
  for (uint16_t key : keys) {
    keyLocked(key, true);
    std::this_thread::sleep_for(kKeyGap);
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    keyLocked(*it, false);
    std::this_thread::sleep_for(kKeyGap);
  }
}

void UinputInput::onceUnsupported(const char* what) {
  QLOG_INFO("%s needs an X display; nothing is done through uinput", what);
}

void UinputInput::TypeUnicodeText(const char*) {
  std::call_once(text_once_, [this] { onceUnsupported("Typing text"); });
}

void UinputInput::SetCommandAndQDisabled(int disabled) {
  // Shares its flag with SetCommandAndTabDisabled, so the two log one message per object between
  // them. A call with 0 does not use it up.
  if (disabled != 0) std::call_once(interceptor_once_, [this] { onceUnsupported("Intercepting Control+Q and Alt+Tab"); });
}

void UinputInput::SetCommandAndTabDisabled(int disabled) {
  if (disabled != 0) std::call_once(interceptor_once_, [this] { onceUnsupported("Intercepting Control+Q and Alt+Tab"); });
}

void UinputInput::RunInterceptor(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so only the stop request ends the wait; if it was already made,
  // this returns at once.
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace platform::input
