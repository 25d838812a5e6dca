/* Exported functions of the VESK SDK libraries (libvesk_keyboard_sdk.so, libvesk_mouse_sdk.so). */
#ifndef VESK_SDK_H
#define VESK_SDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_SDK_EXPORT __attribute__((visibility("default")))

/* Sets up logging (standard error plus the library's log file); always 0. */
VESK_SDK_EXPORT int64_t startService(void);

/* Runs one XML command. Status 0: *response is a malloc'ed buffer of *responseLength + 1 bytes
 * (the reply, then a 0 byte) that the caller frees. Status 1: nothing is touched. */
VESK_SDK_EXPORT int Post_EntrypointReturn(const char* command, char** response,
                                          size_t* responseLength);

/* Posts the distributed notification `name` with {"message": message}. */
VESK_SDK_EXPORT void postNotification(const char* name, const char* message);

#ifdef __cplusplus
}
#endif

#endif
