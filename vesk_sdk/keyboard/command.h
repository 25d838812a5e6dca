#pragma once
// The keyboard library's reading of one XML command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyx/result.h"
#include "utils/xml_reader.h"

namespace vesk::keyboard {

struct Hwinfo {
  int64_t key = 0;
  int64_t time_format = 0;
  int64_t laptop_battery = 0;
  std::optional<int64_t> cpu_usage_index;
  std::optional<int64_t> cpu_temperature_index;
  std::optional<int64_t> gpu_usage_index;
  std::optional<int64_t> dram_usage_index;
};

struct ButtonCount {
  int64_t key = 0;
  int64_t index = 0;
  int64_t button_function = 0;
  int64_t source_key = 0;
  std::string target_key_1;
};

struct Function {
  std::string raw;       // exact markup between the function tags, not decoded
  std::string chardata;
  std::string key;
  int64_t data_number = 0;
  std::string file_name;
  int64_t keylog_state = 0;
  int64_t keylog_event = 0;
  bool music_info_switch = false;
  bool notification_switch = false;
  bool hw_info_switch = false;
  bool laptop_battery_switch = false;
  std::vector<Hwinfo> hwinfo;
  int64_t duration = 0;
  int64_t profile_function = 0;
  int64_t profile_index = 0;
  int64_t gaming_alttab = 0;
  int64_t gaming_altf4 = 0;
  int64_t gaming_fan = 0;
  int64_t button_number = 0;
  std::vector<ButtonCount> button_count;
  int64_t brightness = 0;
  int64_t lever_index = 0;
  int64_t switch_ = 0;  // element "switch"
  std::optional<int64_t> low_power_mode;
  std::optional<int64_t> idle_mode;
  std::optional<int64_t> power_saving;
  int64_t preload_animation = 0;
  int64_t on_off = 0;
  int64_t timer = 0;
  int64_t event_index = 0;
  int64_t ble_host_led = 0;
  int64_t polling_rate = 0;
  std::string custom_animation_path;
  int64_t banner_index = 0;
  int64_t direction = 0;
  int64_t font_style = 0;
  int64_t font_size = 0;
  std::string font_name;
  std::string font_content;
  int64_t mode = 0;
  int64_t amoled_index = 0;
  int64_t kpm_switch = 0;
  int64_t demo_mode = 0;
  int64_t uploaded = 0;
};

struct Device {
  std::string key;  // product id as decimal text
  std::string sn;
  Function function;
};

struct DeviceType {
  std::string key;
  Device device;
};

// The XML request envelope (not the JSON record of /device/send).
struct CommandReq {
  std::string xml_name;
  std::string chardata;
  DeviceType device_type;
};

// Reads a whole command; the top element must be <root>.
qyx::Result<CommandReq> parseCommand(std::string_view text);

// Reads a <function> element (used again on rewritten raw content).
qyx::Status ReadFunction(const xml::Element& e, Function& f);

}  // namespace vesk::keyboard
