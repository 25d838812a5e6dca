/*
 * Plain data types that hold one decoded XML command, nested as the markup is: a request holds a
 * device type, that a device, and that the function with its settings. ParseCommandRequest fills
 * the whole tree from text. ReadFunction fills just the function level, so a handler can run it
 * again on markup rebuilt from the raw text.
 */
#pragma once
// The mouse library's reading of one XML command.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qyx/result.h"
#include "utils/xml_reader.h"

namespace vesk::mouse {

struct DPI {
  int64_t index = 0;
  std::string value;  // the element's text
};

struct ColorCount {
  int64_t color_r = 0, color_g = 0, color_b = 0;
};

struct EffectArea {
  std::string key;
  int64_t effect_id = 0, brightness = 0, speed = 0, direction = 0, random = 0;
  ColorCount color_count_1;
};

// Reuses DPI rows: here the text is "r,g,b", and index names the stage in Function::dpi that the
// color belongs to.
struct Color {
  std::vector<DPI> dpi;
};

struct ButtonCount {
  int64_t key = 0;
  int64_t index = 0;
  int64_t button_function = 0;
  int64_t source_key = 0;
  std::string target_key_1;
  int64_t target_key_2 = 0;
  int64_t target_key_3 = 0;
};

struct Function {
  std::string key;
  std::string raw;  // exact markup between the function tags, not decoded
  int64_t data_number = 0, profile_index = 0, dpi_number = 0;
  std::vector<DPI> dpi;
  // funcSetPerformance sends no report for angle_snapping, accelerate, decelerate, polling_rate,
  // button_response or angle_tuning when it is -1.
  int64_t angle_snapping = 0, accelerate = 0, decelerate = 0, polling_rate = 0,
          button_response = 0, dpi_channel = 0, angle_tuning = 0;
  Color color;
  int64_t keylog_state = 0, keylog_event = 0, profile_function = 0, profile_parameter = 0;
  EffectArea area;
  int64_t calibration_function = 0, calibration_material = 0, calibration_height = 0,
          timetosleep = 0, lowpowertoshine = 0, button_number = 0;
  std::vector<ButtonCount> button_count;
  int64_t on_off = 0, timer = 0, event_index = 0;
};

struct Device {
  std::string key;  // product id as decimal text
  std::string sn;
  Function function;
};

struct DeviceType {
  Device device;
};

struct CommandRequest {
  std::string xml_name;
  std::string chardata;
  DeviceType device_type;
};

qyx::Result<CommandRequest> ParseCommandRequest(std::string_view text);
qyx::Status ReadFunction(const xml::Element& e, Function& f);

}  // namespace vesk::mouse
