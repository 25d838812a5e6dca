// Feeds arbitrary replies to the receiver's pairing-list (01 A0) and serial (01 A1) queries into
// the receiver open. Input: byte 0 is the length of the pairing-list reply (as delivered, report
// id first), then that reply, then the serial reply. The devices the open creates get well-formed
// answers from a small fake receiver behind the hidapi table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "qyx-service/internal/pkg/hidapi/hid_access.h"
#include "qyx-service/service/vorn.h"
#include "qyx/logger.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FakeReceiver {
  Bytes pairing_reply;
  Bytes serial_reply;
  std::deque<Bytes> replies;
};
FakeReceiver g_receiver;

constexpr uintptr_t kControl = 0x100;
constexpr uintptr_t kEvent = 0x200;

char* Dup(const char* text) { return strdup(text); }

hid_device_info* Enumerate(unsigned short, unsigned short product_id) {
  hid_device_info* head = nullptr;
  const struct {
    const char* path;
    unsigned short page;
  } nodes[] = {{"fuzz:control", 0xFF00}, {"fuzz:event", 0xFFC0}};
  for (const auto& n : nodes) {
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    info->path = Dup(n.path);
    info->vendor_id = 0x0B05;
    info->product_id = product_id;
    info->usage_page = n.page;
    info->usage = 1;
    info->next = head;
    head = info;
  }
  return head;
}

void FreeEnumeration(hid_device_info* devs) {
  while (devs != nullptr) {
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs);
    devs = next;
  }
}

hid_device* OpenPath(const char* path) {
  return reinterpret_cast<hid_device*>(std::strcmp(path, "fuzz:control") == 0 ? kControl : kEvent);
}

int Write(hid_device* dev, const unsigned char* data, size_t length) {
  if (reinterpret_cast<uintptr_t>(dev) != kControl || length < 2) return -1;
  if (data[0] == 0x01 && data[1] == 0xA0) {
    g_receiver.replies.push_back(g_receiver.pairing_reply);
  } else if (data[0] == 0x01 && data[1] == 0xA1) {
    g_receiver.replies.push_back(g_receiver.serial_reply);
  } else if (length >= 3) {
    // A paired device: its report id, the command's first two bytes, then "AAAAAAAAAAAA" (a
    // status other than 255 and a valid serial number).
    Bytes reply(65, 0);
    std::memcpy(reply.data(), data, 3);
    std::memset(reply.data() + 5, 'A', 12);
    g_receiver.replies.push_back(reply);
  }
  return static_cast<int>(length);
}

int ReadTimeout(hid_device* dev, unsigned char* data, size_t length, int) {
  if (reinterpret_cast<uintptr_t>(dev) != kControl || g_receiver.replies.empty()) return 0;
  Bytes reply = std::move(g_receiver.replies.front());
  g_receiver.replies.pop_front();
  const size_t n = std::min(length, reply.size());
  if (n > 0) std::memcpy(data, reply.data(), n);
  return static_cast<int>(n);
}

int Read(hid_device* dev, unsigned char* data, size_t length) { return ReadTimeout(dev, data, length, 0); }
void Close(hid_device*) {}
const wchar_t* Error(hid_device*) { return L"fuzz"; }
int NoString(hid_device*, wchar_t*, size_t) { return -1; }

const platform::hid::HidApi kApi = {
    [] { return 0; }, Enumerate, FreeEnumeration, OpenPath, Write, Read, ReadTimeout, Close, Error,
    NoString,         NoString,  NoString,        nullptr,
};

// Failed serial tries pause here without waiting.
class NoWaitClock : public qyx::utils::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token stop) override { return !stop.stop_requested(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Key-binding profiles of the serial numbers met go to a folder of the fuzzer's own.
  static char dir[] = "/tmp/vorn-open-fuzz-XXXXXX";
  if (mkdtemp(dir) != nullptr) {
    setenv("XDG_DATA_HOME", dir, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  qyx::log::SetGlobalLevel(qyx::log::Level::Fatal);
  qyx::hidapi::UseApi(kApi);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t pairing = std::min<size_t>(data[0], size - 1);
  g_receiver.pairing_reply.assign(data + 1, data + 1 + pairing);
  g_receiver.serial_reply.assign(data + 1 + pairing, data + size);
  g_receiver.replies.clear();
  static NoWaitClock clock;
  qyx::service::VornHIDDevice transport(clock);
  const auto opened = transport.Open(6862, "");
  const auto devices = transport.GetDevices();
  if (opened.ok()) {
    if (devices.empty() || devices.size() > 2) std::abort();
    const std::string dongle(g_receiver.serial_reply.begin() + 5, g_receiver.serial_reply.begin() + 17);
    for (const auto& d : devices) {
      if (d->GetConnectionType() != "vorn" || d->GetDongleSerialNumber() != dongle) std::abort();
    }
  } else if (!devices.empty()) {
    std::abort();
  }
  transport.Close();
  return 0;
}
