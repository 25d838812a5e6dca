/*
 * Decodes an XML mouse command into nested records, from the request through device type and
 * device down to the function. ParseCommandRequest starts at the root, and each binding names the
 * attributes and child elements of one record and passes nested elements on to the next binding.
 * The bindings are static tables, built on first use and shared afterwards. The function element
 * goes through ReadFunction, which keeps its raw content beside the decoded fields.
 */
#include "mouse/command.h"

#include "utils/xml_binding.h"

namespace vesk::mouse {
namespace {

using xml::Binding;
using xml::Element;

// Lists only the attribute, because the value is the element's own text and ReadDPI stores that
// itself.
const Binding<DPI>& DPIBinding() {
  static const Binding<DPI> b{{VESK_ATTR_INT(DPI, index)}, {}};
  return b;
}

// Appends a new entry for each element, so repeated elements collect in the order they are read.
// The entry is added before its attribute is read and remains in the list if that fails; the
// returned status tells the caller.
qyx::Status ReadDPI(const Element& e, std::vector<DPI>& list) {
  list.emplace_back();
  list.back().value = e.text;
  return xml::ReadInto(e, list.back(), DPIBinding());
}

const Binding<ColorCount>& ColorCountBinding() {
  static const Binding<ColorCount> b{
      {},
      {VESK_FIELD(ColorCount, Int, color_r), VESK_FIELD(ColorCount, Int, color_g),
       VESK_FIELD(ColorCount, Int, color_b)}};
  return b;
}

const Binding<EffectArea>& EffectAreaBinding() {
  static const Binding<EffectArea> b{
      {VESK_ATTR_TEXT(EffectArea, key)},
      {VESK_FIELD(EffectArea, Int, effect_id), VESK_FIELD(EffectArea, Int, brightness),
       VESK_FIELD(EffectArea, Int, speed), VESK_FIELD(EffectArea, Int, direction),
       VESK_FIELD(EffectArea, Int, random),
       VESK_RECORD(EffectArea, color_count_1, ColorCountBinding)}};
  return b;
}

// Uses the same reader as the dpi element directly under the function, but fills the colour's own
// list.
const Binding<Color>& ColorBinding() {
  static const Binding<Color> b{
      {}, {{"dpi", [](const Element& e, Color& c) { return ReadDPI(e, c.dpi); }}}};
  return b;
}

// target_key_1 is kept as text, unlike target_key_2 and target_key_3, so its users must expect a
// string.
const Binding<ButtonCount>& ButtonCountBinding() {
  static const Binding<ButtonCount> b{
      {VESK_ATTR_INT(ButtonCount, key), VESK_ATTR_INT(ButtonCount, index)},
      {VESK_FIELD(ButtonCount, Int, button_function), VESK_FIELD(ButtonCount, Int, source_key),
       VESK_FIELD(ButtonCount, Text, target_key_1), VESK_FIELD(ButtonCount, Int, target_key_2),
       VESK_FIELD(ButtonCount, Int, target_key_3)}};
  return b;
}

const Binding<Function>& FunctionBinding() {
  static const Binding<Function> b{
      {VESK_ATTR_TEXT(Function, key)},
      {
          VESK_FIELD(Function, Int, data_number),
          VESK_FIELD(Function, Int, profile_index),
          VESK_FIELD(Function, Int, dpi_number),
          {"dpi", [](const Element& e, Function& f) { return ReadDPI(e, f.dpi); }},
          VESK_FIELD(Function, Int, angle_snapping),
          VESK_FIELD(Function, Int, accelerate),
          VESK_FIELD(Function, Int, decelerate),
          VESK_FIELD(Function, Int, polling_rate),
          VESK_FIELD(Function, Int, button_response),
          VESK_FIELD(Function, Int, dpi_channel),
          VESK_FIELD(Function, Int, angle_tuning),
          VESK_RECORD(Function, color, ColorBinding),
          VESK_FIELD(Function, Int, keylog_state),
          VESK_FIELD(Function, Int, keylog_event),
          VESK_FIELD(Function, Int, profile_function),
          VESK_FIELD(Function, Int, profile_parameter),
          VESK_RECORD(Function, area, EffectAreaBinding),
          VESK_FIELD(Function, Int, calibration_function),
          VESK_FIELD(Function, Int, calibration_material),
          VESK_FIELD(Function, Int, calibration_height),
          VESK_FIELD(Function, Int, timetosleep),
          VESK_FIELD(Function, Int, lowpowertoshine),
          VESK_FIELD(Function, Int, button_number),
          VESK_LIST(Function, button_count, ButtonCountBinding),
          VESK_FIELD(Function, Int, on_off),
          VESK_FIELD(Function, Int, timer),
          VESK_FIELD(Function, Int, event_index),
      }};
  return b;
}

// The function element needs its own reader here: binding it as a plain record would fill the
// fields but leave Function::raw unset.
const Binding<Device>& DeviceBinding() {
  static const Binding<Device> b{
      {VESK_ATTR_TEXT(Device, key)},
      {VESK_FIELD(Device, Text, sn),
       {"function", [](const Element& e, Device& d) { return ReadFunction(e, d.function); }}}};
  return b;
}

const Binding<DeviceType>& DeviceTypeBinding() {
  static const Binding<DeviceType> b{{}, {VESK_RECORD(DeviceType, device, DeviceBinding)}};
  return b;
}

const Binding<CommandRequest>& CommandRequestBinding() {
  static const Binding<CommandRequest> b{
      {}, {VESK_RECORD(CommandRequest, device_type, DeviceTypeBinding)}};
  return b;
}

}  // namespace

// Copies the raw content into an owned string, so it stays valid after the parsed source is gone.
// It is set before the fields are read and is therefore present even when reading fails.
qyx::Status ReadFunction(const Element& e, Function& f) {
  f.raw = std::string(e.raw);
  return xml::ReadInto(e, f, FunctionBinding());
}

qyx::Result<CommandRequest> ParseCommandRequest(std::string_view text) {
  return xml::ParseRootRecord(text, CommandRequestBinding());
}

}  // namespace vesk::mouse
