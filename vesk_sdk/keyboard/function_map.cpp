/*
 * Ties function keys to handlers and gives the shared dispatcher in utils one constant binding
 * made of the parser, the handler table and the field check. A request text enters at
 * ProcessCommand, and the dispatcher works through those three. The tables are function-local
 * statics built on first use; BuildTables touches them at load time so that later calls find them
 * ready. A new key whose handler writes plain one-byte fields needs a row in both kByteFields and
 * the handler table.
 */
#include "keyboard/keyboard.h"
#include "keyboard/display_events.h"
#include "keyboard/queries.h"
#include "keyboard/oled_upload.h"

#include "qyx/catalogue.h"
#include "qyx/logger.h"
#include "utils/command_dispatch.h"
#include "utils/command_sender.h"

namespace vesk::keyboard {
namespace {

// The fields a handler always writes into its report as one byte, by function key. Handlers
// whose fields depend on a selector (profile, power mode, effect) check what they send
// themselves.
struct ByteField {
  std::string_view key;
  std::string_view name;  // the XML element
  int64_t Function::*field;
};
// A key may have several rows, one per field: 110 checks amoled_index and switch. FieldsFit scans
// the whole array, so rows of one key need not be adjacent.
constexpr ByteField kByteFields[] = {
    {"16", "mode", &Function::mode},
    {"18", "polling_rate", &Function::polling_rate},
    {"19", "ble_host_led", &Function::ble_host_led},
    {"23", "demo_mode", &Function::demo_mode},
    {"100", "preload_animation", &Function::preload_animation},
    {"102", "banner_index", &Function::banner_index},
    {"102", "direction", &Function::direction},
    {"104", "brightness", &Function::brightness},
    {"105", "switch", &Function::switch_},
    {"110", "amoled_index", &Function::amoled_index},
    {"110", "switch", &Function::switch_},
    {"111", "amoled_index", &Function::amoled_index},
    {"112", "kpm_switch", &Function::kpm_switch},
    {"200", "lever_index", &Function::lever_index},
    {"200", "switch", &Function::switch_},
    {"202", "lever_index", &Function::lever_index},
};

}  // namespace

const utils::FunctionTable<Function>& functionMap() {
  static const utils::FunctionTable<Function> table{
      {"0", funcKeyChange},
      {"1", funcProfile},
      {"2", funcEffect},
      {"4", funcStats},
      {"7", funcGamingMode},
      {"9", funcQuery},
      {"10", funcLoadData},
      {"13", funcAutoResponseEvent},
      {"15", funcPowerMode},
      {"16", funcSetQYXLogoLED},
      {"18", funcSetPollingRate},
      {"19", funcSetBLEHostLED},
      {"23", funcSwitchDemo},
      {"100", funcSetOledAnimation},
      {"101", funcSetOledCustomImage},
      {"102", funcSetOledCustomBanner},
      {"103", funcSetOledHWInfo},
      {"104", funcSetOledBrightness},
      {"105", funcSetOledOpenStatus},
      {"106", funcSetOledNotification},
      {"107", funcSetOledBattery},
      {"109", funcCloseOledSoftwareFunction},
      {"110", funcSetAMOledSwitch},
      {"111", funcSetAMOledMode},
      {"112", funcSetKPMSwitch},
      {"113", funcSetOledTime},
      {"200", funcSetLeverSwitch},
      {"201", funcSetFanMode},
      {"202", funcSetLeverMode},
  };
  return table;
}

// The row is the effect id and the column the speed: effect 3 at speed 1 gives 0x0F. An index
// outside 0-9 or 0-2 reads past the array with operator[].
const std::array<std::array<uint8_t, 3>, 10>& effectSpeedMap() {
  static const std::array<std::array<uint8_t, 3>, 10> table{{
      {0xFF, 0xFF, 0xFF},
      {0x0F, 0x1E, 0x2A},
      {0x12, 0x1F, 0x3E},
      {0x08, 0x0F, 0x16},
      {0x23, 0x3E, 0x55},
      {0x50, 0x64, 0x78},
      {0x0A, 0x0F, 0x19},
      {0x0C, 0x0F, 0x14},
      {0x07, 0x0A, 0x0C},
      {0x0E, 0x14, 0x1B},
  }};
  return table;
}

bool FieldsFit(std::string_view key, const Function& f) {
  // The loop goes on after a misfit, so a request with two bad fields gets both logged. A key
  // without rows passes.
  bool fits = true;
  for (const auto& row : kByteFields) {
    if (row.key == key && !utils::FieldFits(row.name, f.*row.field)) fits = false;
  }
  return fits;
}

// The results are dropped; the calls are made so that the tables exist before the first command.
void BuildTables() {
  qyx::catalogue::DeviceKindList();
  qyx::catalogue::DeviceModelListByStrPid();
  qyx::catalogue::DeviceConnectionTypeByStrPid();
  effectSpeedMap();
  functionMap();
}

std::optional<std::string> ProcessCommand(const std::string& request) {
  static constexpr utils::CommandBinding<CommandReq, Function> kBinding{
      "Received command: \n", qyx::log::Level::Debug, parseCommand, functionMap, FieldsFit};
  return utils::ProcessCommand(request, kBinding);
}

}  // namespace vesk::keyboard
