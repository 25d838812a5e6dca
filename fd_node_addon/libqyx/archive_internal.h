#pragma once
// Pieces of the archive that the add-on and the tests reach beyond the plain exports.
#include <string>
#include <string_view>

#include "platform/notify/notify.h"
#include "qyx/result.h"

namespace libqyx {

// Debug lines of the archive: one JSON object a line on standard error.
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Which devices a list keeps.
enum class ListKind { kUsb, kBluetooth };

// Turns the body of GET /device/list into the archive's compact JSON list of the kind asked for,
// or an error text (a body that is not a JSON array of devices).
qyx::Result<std::string> FilterDeviceList(std::string_view body, ListKind kind);

// The process's local notification centre: observers run synchronously on the posting thread.
platform::notify::LocalCenter& ProcessLocalCenter();
void postLocalNotification(const std::string& name, const std::string& message);

// Stops the watch task and waits for it (the environment's clean-up and process exit call it).
void StopWatch();

// The bodies of the plain exports of libqyx.h, which may throw; only the guarded exports call them.
namespace unguarded {
void Init(void);
unsigned int GetQyxServicePort(void);
char* GetConfig(const char* key);
int SetConfig(const char* key, const char* value);
int MutexLock(const char* name);
int MutexUnlock(int handle);
char* GetUsbDevices(void);
char* GetBluetoothDevices(void);
}  // namespace unguarded

}  // namespace libqyx
