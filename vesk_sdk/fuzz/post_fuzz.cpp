// Feeds arbitrary command texts to the keyboard library's Post_EntrypointReturn path, with a
// fake device service answering on a loopback port. Any crash, leak or sanitizer report is a
// finding; every input must end in status 0 or 1.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fake_device_service.h"
#include "keyboard/keyboard.h"
#include "qyx/logger.h"
#include "utils/library_frame.h"

namespace {

std::unique_ptr<vesk::testing::FakeDeviceService> g_service;
std::string g_home;

void RemoveHome() {
  g_service.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-sdk-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_home = pattern;
  setenv("HOME", g_home.c_str(), 1);
  setenv("XDG_DATA_HOME", (g_home + "/data").c_str(), 1);
  vesk::utils::LoadTimeSetUp(&vesk::keyboard::BuildTables);
  qyx::log::SetGlobalLevel(qyx::log::Level::Disabled);  // log lines only slow the search
  g_service = std::make_unique<vesk::testing::FakeDeviceService>();
  // Some commands get the device's failure answer, so both outcomes are explored.
  g_service->ScriptReply({0x51, 0x2C, 0x04, 0x01}, vesk::testing::Report("ff aa"));
  g_service->ScriptReply({0x51, 0x31}, {0x51, 0x31});
  // The data loads: a reachable keyboard, a failing booster query, a short polling-rate reply,
  // and a device list with a keyboard behind a receiver.
  g_service->ScriptReply({0x12, 0x03}, vesk::testing::Report("12 03 00 00 01"));
  g_service->ScriptReply({0x7D, 0x20, 0x02}, vesk::testing::Report("ff aa"));
  g_service->ScriptReply({0x12, 0x15}, {0x12, 0x15, 0x00, 0x00, 0x01});
  g_service->SetRoute("GET", "/device/list", 200,
                      "[{\"pid\":6789,\"vid\":2821,\"name\":\"K<2>\",\"sn\":\"S&1\","
                      "\"dongle_sn\":\"D1\",\"connection_type\":\"vorn\","
                      "\"device_type\":\"keyboard\",\"with_booster\":false}]");
  vesk::testing::WritePortToConfig(g_home + "/data/VESK/config.json", g_service->port());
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
