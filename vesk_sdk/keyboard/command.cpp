/*
 * Turns the XML text of a command into the nested structs of command.h. Binding tables pair
 * attribute and element names with the members that receive them, and a lambda entry hands a child
 * element to the table of the next level. A read therefore descends from the root through
 * device_type and device to function, and from there into the hwinfo and button_count records. The
 * status of a nested read is returned through the lambda to the level above.
 */
#include "keyboard/command.h"

#include "utils/xml_binding.h"

namespace vesk::keyboard {
namespace {

using xml::Binding;
using xml::Element;

// The four index members are optional so that an index of 0 stays distinct from an absent element.
// funcSetOledHWInfo depends on this, since it adds an activity only for an index that is set.
const Binding<Hwinfo>& HwinfoBinding() {
  // Built on the first call and shared by later ones; being static, it outlives the reference
  // handed out.
  static const Binding<Hwinfo> b{
      {VESK_ATTR_INT(Hwinfo, key)},
      {VESK_FIELD(Hwinfo, Int, time_format), VESK_FIELD(Hwinfo, Int, laptop_battery),
       VESK_FIELD(Hwinfo, OptionalInt, cpu_usage_index),
       VESK_FIELD(Hwinfo, OptionalInt, cpu_temperature_index),
       VESK_FIELD(Hwinfo, OptionalInt, gpu_usage_index),
       VESK_FIELD(Hwinfo, OptionalInt, dram_usage_index)}};
  return b;
}

const Binding<ButtonCount>& ButtonCountBinding() {
  static const Binding<ButtonCount> b{
      {VESK_ATTR_INT(ButtonCount, key), VESK_ATTR_INT(ButtonCount, index)},
      {VESK_FIELD(ButtonCount, Int, button_function), VESK_FIELD(ButtonCount, Int, source_key),
       VESK_FIELD(ButtonCount, Text, target_key_1)}};
  return b;
}

// The "switch" entry is a lambda because its member is switch_: the element name is a C++ keyword
// and cannot name a member.
const Binding<Function>& FunctionBinding() {
  static const Binding<Function> b{
      {VESK_ATTR_TEXT(Function, key)},
      {
          VESK_FIELD(Function, Int, data_number),
          VESK_FIELD(Function, Text, file_name),
          VESK_FIELD(Function, Int, keylog_state),
          VESK_FIELD(Function, Int, keylog_event),
          VESK_FIELD(Function, Flag, music_info_switch),
          VESK_FIELD(Function, Flag, notification_switch),
          VESK_FIELD(Function, Flag, hw_info_switch),
          VESK_FIELD(Function, Flag, laptop_battery_switch),
          {"hwinfo",
           [](const Element& e, Function& f) {
             // Appending a fresh record lets repeated elements accumulate instead of overwriting
             // one another. If the read fails, the new entry stays in the list.
             f.hwinfo.emplace_back();
             return xml::ReadInto(e, f.hwinfo.back(), HwinfoBinding());
           }},
          VESK_FIELD(Function, Int, duration),
          VESK_FIELD(Function, Int, profile_function),
          VESK_FIELD(Function, Int, profile_index),
          VESK_FIELD(Function, Int, gaming_alttab),
          VESK_FIELD(Function, Int, gaming_altf4),
          VESK_FIELD(Function, Int, gaming_fan),
          VESK_FIELD(Function, Int, button_number),
          {"button_count",
           [](const Element& e, Function& f) {
             f.button_count.emplace_back();
             return xml::ReadInto(e, f.button_count.back(), ButtonCountBinding());
           }},
          VESK_FIELD(Function, Int, brightness),
          VESK_FIELD(Function, Int, lever_index),
          {"switch", [](const Element& e, Function& f) { return xml::Int(e, f.switch_); }},
          VESK_FIELD(Function, OptionalInt, low_power_mode),
          VESK_FIELD(Function, OptionalInt, idle_mode),
          VESK_FIELD(Function, OptionalInt, power_saving),
          VESK_FIELD(Function, Int, preload_animation),
          VESK_FIELD(Function, Int, on_off),
          VESK_FIELD(Function, Int, timer),
          VESK_FIELD(Function, Int, event_index),
          VESK_FIELD(Function, Int, ble_host_led),
          VESK_FIELD(Function, Int, polling_rate),
          VESK_FIELD(Function, Text, custom_animation_path),
          VESK_FIELD(Function, Int, banner_index),
          VESK_FIELD(Function, Int, direction),
          VESK_FIELD(Function, Int, font_style),
          VESK_FIELD(Function, Int, font_size),
          VESK_FIELD(Function, Text, font_name),
          VESK_FIELD(Function, Text, font_content),
          VESK_FIELD(Function, Int, mode),
          VESK_FIELD(Function, Int, amoled_index),
          VESK_FIELD(Function, Int, kpm_switch),
          VESK_FIELD(Function, Int, demo_mode),
          VESK_FIELD(Function, Int, uploaded),
      }};
  return b;
}

// The function element goes through ReadFunction rather than straight to ReadInto, so that raw and
// chardata are filled as well.
const Binding<Device>& DeviceBinding() {
  static const Binding<Device> b{
      {VESK_ATTR_TEXT(Device, key)},
      {VESK_FIELD(Device, Text, sn),
       {"function", [](const Element& e, Device& d) { return ReadFunction(e, d.function); }}}};
  return b;
}

const Binding<DeviceType>& DeviceTypeBinding() {
  static const Binding<DeviceType> b{
      {VESK_ATTR_TEXT(DeviceType, key)},
      {{"device", [](const Element& e, DeviceType& d) {
          return xml::ReadInto(e, d.device, DeviceBinding());
        }}}};
  return b;
}

const Binding<CommandReq>& CommandReqBinding() {
  static const Binding<CommandReq> b{
      {},
      {{"device_type", [](const Element& e, CommandReq& c) {
          return xml::ReadInto(e, c.device_type, DeviceTypeBinding());
        }}}};
  return b;
}

}  // namespace

// Pass a fresh Function: raw and chardata are replaced, but the lambdas in the table append to
// hwinfo and button_count, and nothing here clears those lists first.
qyx::Status ReadFunction(const Element& e, Function& f) {
  // An owned copy, so the markup remains usable after the element is gone.
  f.raw = std::string(e.raw);
  f.chardata = e.text;
  return xml::ReadInto(e, f, FunctionBinding());
}

qyx::Result<CommandReq> parseCommand(std::string_view text) {
  return xml::ParseRootRecord(text, CommandReqBinding());
}

}  // namespace vesk::keyboard
