// The archive's plain exports: each runs its body behind the boundary guard, so no exception
// reaches a C caller; a failure answers as the export answers every other failure.
#include <cstring>

#include "fault_point.h"
#include "libqyx/archive_internal.h"
#include "libqyx/libqyx.h"
#include "qyx/guarded.h"

namespace {

template <class Fn, class Fallback>
auto Export(const char* name, Fn&& body, Fallback fallback) noexcept {
  return qyx::Guarded(
      name,
      [&] {
        fd_addon::FaultPoint(name);
        return body();
      },
      fallback);
}

char* EmptyList() { return ::strdup("[]"); }

}  // namespace

extern "C" {

void Init(void) {
  qyx::Guarded("Init", [] {
    fd_addon::FaultPoint("Init");
    libqyx::unguarded::Init();
  });
}

unsigned int GetQyxServicePort(void) {
  return Export("GetQyxServicePort", [] { return libqyx::unguarded::GetQyxServicePort(); }, 0u);
}

char* GetConfig(const char* key) {
  return Export("GetConfig", [key] { return libqyx::unguarded::GetConfig(key); }, static_cast<char*>(nullptr));
}

int SetConfig(const char* key, const char* value) {
  return Export("SetConfig", [key, value] { return libqyx::unguarded::SetConfig(key, value); }, -1);
}

int MutexLock(const char* name) {
  return Export("MutexLock", [name] { return libqyx::unguarded::MutexLock(name); }, -1);
}

int MutexUnlock(int handle) {
  return Export("MutexUnlock", [handle] { return libqyx::unguarded::MutexUnlock(handle); }, 0);
}

// A failed list answers the empty list, as an unreachable service does.
char* GetUsbDevices(void) {
  return Export("GetUsbDevices", [] { return libqyx::unguarded::GetUsbDevices(); }, EmptyList);
}

char* GetBluetoothDevices(void) {
  return Export("GetBluetoothDevices", [] { return libqyx::unguarded::GetBluetoothDevices(); },
                EmptyList);
}

}  // extern "C"
