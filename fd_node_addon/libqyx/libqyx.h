#pragma once
// The add-on's archive: plain-linkage functions over the shared config.json and the device
// service. Every returned text comes from malloc and is freed by the caller.

#define LIBQYX_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

LIBQYX_EXPORT void Init(void);
LIBQYX_EXPORT unsigned int GetQyxServicePort(void);
LIBQYX_EXPORT char* GetConfig(const char* key);
LIBQYX_EXPORT int SetConfig(const char* key, const char* value);
LIBQYX_EXPORT int MutexLock(const char* name);
LIBQYX_EXPORT int MutexUnlock(int handle);
LIBQYX_EXPORT char* GetUsbDevices(void);
LIBQYX_EXPORT char* GetBluetoothDevices(void);

LIBQYX_EXPORT extern int QYX_SERVICE_PORT;

#ifdef __cplusplus
}
#endif
