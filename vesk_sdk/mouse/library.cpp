// Exported functions of the mouse library.
#include "mouse/mouse.h"
#include "mouse/power.h"
#include "utils/library_frame.h"
#include "vesk_sdk.h"

namespace {

// Runs when the library is loaded, before any export can be called.
struct LoadTime {
  LoadTime() { vesk::utils::LoadTimeSetUp(&vesk::mouse::BuildTables); }
} load_time;

// Runs when the library is unloaded, before its static objects are destroyed (those are built
// lazily, many after the ticker table, and so would go first): a power ticker inside a device
// exchange finishes it while the record tables, the logger and the configuration are whole.
__attribute__((destructor)) void UnloadTime() { vesk::mouse::StopLibraryTickers(); }

}  // namespace

extern "C" {

int64_t startService(void) { return vesk::utils::StartService("vesk.mouse.log"); }

int Post_EntrypointReturn(const char* command, char** response, size_t* responseLength) {
  return vesk::utils::PostEntrypointReturn(&vesk::mouse::ProcessCommand, command, response,
                                           responseLength);
}

void postNotification(const char* name, const char* message) {
  vesk::utils::PostNotification(name, message);
}

}  // extern "C"
