// Feeds arbitrary command texts to an SDK library's Post_EntrypointReturn path (the keyboard
// library, or the mouse library when built with VESK_FUZZ_MOUSE), with a fake device service
// answering on a loopback port. Any crash, leak or sanitizer report is a finding; every input
// must end in status 0 or 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_device_service.h"
#include "qyx/logger.h"
#include "tests/support/temp_home.h"
#include "utils/library_frame.h"

#ifdef VESK_FUZZ_MOUSE
#include "mouse/mouse.h"
#include "mouse/power.h"
namespace library = vesk::mouse;
#else
#include "keyboard/keyboard.h"
namespace library = vesk::keyboard;
#endif

namespace {

std::unique_ptr<vesk::testing::FakeDeviceService> g_service;
std::unique_ptr<qyx::testing::TempHome> g_home;

void RemoveHome() {
  g_service.reset();
  g_home.reset();
}

}  // namespace

// fontconfig keeps its cache patterns through offset-encoded pointers that LeakSanitizer cannot
// follow (the SDK tests suppress the same): they are not this library's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_home = std::make_unique<qyx::testing::TempHome>("vesk-sdk-fuzz");
  vesk::utils::LoadTimeSetUp(&library::BuildTables);
  qyx::log::SetGlobalLevel(qyx::log::Level::Disabled);  // log lines only slow the search
  g_service = std::make_unique<vesk::testing::FakeDeviceService>();
  // Some commands get the device's failure answer, so both outcomes are explored.
  g_service->ScriptReply({0x51, 0x2C, 0x04, 0x01}, vesk::testing::Report("ff aa"));
  g_service->ScriptReply({0x51, 0x31}, {0x51, 0x31});
#ifdef VESK_FUZZ_MOUSE
  g_service->ScriptReply({0x51, 0x35}, vesk::testing::Report("51 35 00 00 00 00 01"));
  g_service->ScriptReply({0x12, 0x00, 0x00}, vesk::testing::Report("12 00 00 00 0a 02 01 00 03 05 ff 02"));
  g_service->ScriptReply({0x7D, 0x20, 0x02}, vesk::testing::Report("7d 20 02 00 01"));
  g_service->ScriptReply({0x12, 0x07}, vesk::testing::Report("12 07 00 00 40 ff 1e 00 00 01"));
  g_service->ScriptReply({0x50, 0x03}, vesk::testing::Report("ff aa"));
  g_service->SetRoute("GET", "/device/list", 200,
                      "[{\"pid\":6804,\"vid\":2821,\"name\":\"M<6>\",\"sn\":\"M1\",\"dongle_sn\":\"D&1\","
                      "\"connection_type\":\"wireless\",\"device_type\":\"mouse\",\"with_booster\":false}]");
  vesk::testing::WriteConfigKey(g_home->ConfigPath(),
                                "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport",
                                g_service->port());
#else
  // The data loads: a reachable keyboard, a failing booster query, a short polling-rate reply,
  // and a device list with a keyboard behind a receiver.
  g_service->ScriptReply({0x12, 0x03}, vesk::testing::Report("12 03 00 00 01"));
  g_service->ScriptReply({0x7D, 0x20, 0x02}, vesk::testing::Report("ff aa"));
  g_service->ScriptReply({0x12, 0x15}, {0x12, 0x15, 0x00, 0x00, 0x01});
  g_service->SetRoute("GET", "/device/list", 200,
                      "[{\"pid\":6789,\"vid\":2821,\"name\":\"K<2>\",\"sn\":\"S&1\","
                      "\"dongle_sn\":\"D1\",\"connection_type\":\"vorn\","
                      "\"device_type\":\"keyboard\",\"with_booster\":false}]");
#endif
  vesk::testing::WritePortToConfig(g_home->ConfigPath(), g_service->port());
  std::atexit(RemoveHome);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string command(reinterpret_cast<const char*>(data), size);
  char* response = nullptr;
  size_t length = 0;
  int status = vesk::utils::PostEntrypointReturn(&library::ProcessCommand, command.c_str(),
                                                 &response, &length);
  if (status == 0) {
    if (response == nullptr || response[length] != '\0') std::abort();
    std::free(response);
  } else if (status != 1 || response != nullptr) {
    std::abort();
  }
#ifdef VESK_FUZZ_MOUSE
  // Power timers started by this input end with it, so threads never pile up across inputs.
  vesk::mouse::StopLibraryTickers();
#endif
  g_service->Clear();
  return 0;
}
