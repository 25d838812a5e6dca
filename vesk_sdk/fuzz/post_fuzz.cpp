// Feeds arbitrary command texts to the keyboard library's Post_EntrypointReturn path, with a
// fake device service answering on a loopback port. Any crash, leak or sanitizer report is a
// finding; every input must end in status 0 or 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_device_service.h"
#include "keyboard/keyboard.h"
#include "qyx/logger.h"
#include "tests/support/temp_home.h"
#include "utils/library_frame.h"

namespace {

std::unique_ptr<vesk::testing::FakeDeviceService> g_service;
std::unique_ptr<qyx::testing::TempHome> g_home;

void RemoveHome() {
  g_service.reset();
  g_home.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_home = std::make_unique<qyx::testing::TempHome>("vesk-sdk-fuzz");
  vesk::utils::LoadTimeSetUp(&vesk::keyboard::BuildTables);
  qyx::log::SetGlobalLevel(qyx::log::Level::Disabled);  // log lines only slow the search
  g_service = std::make_unique<vesk::testing::FakeDeviceService>();
  // Some commands get the device's failure answer, so both outcomes are explored.
  g_service->ScriptReply({0x51, 0x2C, 0x04, 0x01}, vesk::testing::Report("ff aa"));
  g_service->ScriptReply({0x51, 0x31}, {0x51, 0x31});
  vesk::testing::WritePortToConfig(g_home->ConfigPath(), g_service->port());
  std::atexit(RemoveHome);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string command(reinterpret_cast<const char*>(data), size);
  char* response = nullptr;
  size_t length = 0;
  int status = vesk::utils::PostEntrypointReturn(&vesk::keyboard::ProcessCommand, command.c_str(),
                                                 &response, &length);
  if (status == 0) {
    if (response == nullptr || response[length] != '\0') std::abort();
    std::free(response);
  } else if (status != 1 || response != nullptr) {
    std::abort();
  }
  g_service->Clear();
  return 0;
}
