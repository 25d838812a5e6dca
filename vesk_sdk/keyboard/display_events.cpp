// Display-event handlers: the device service runs the timers behind the clock, battery, activity
// and power reports; these handlers only ask it to start or stop them.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "keyboard/display_events.h"
#include "qyx/records.h"
#include "service/service.h"

namespace vesk::keyboard {
namespace {

using qyx::records::HWInfoActivity;
using qyx::records::HWInfoEvent;

// Reply of the handlers below once Start or Stop has been called; nullopt instead means that a
// switch-on came without any hwinfo.
const std::string kTrue = "true";

constexpr const char* kTimeEvent = "time_event";
constexpr const char* kBatteryEvent = "battery_event";
constexpr const char* kActivityEvent = "activity_event";
constexpr const char* kPowerEvent = "power_event";

// Activity ids in the order a display item lists them.
struct ActivitySource {
  uint8_t id;
  // Pointer to member, so one loop can read all four indexes from whichever item it is given.
  std::optional<int64_t> Hwinfo::*index;
};
constexpr std::array<ActivitySource, 4> kActivities{{
    {0, &Hwinfo::cpu_usage_index},
    {1, &Hwinfo::cpu_temperature_index},
    {16, &Hwinfo::gpu_usage_index},
    {48, &Hwinfo::dram_usage_index},
}};

void Start(const std::string& pid, const std::string& sn, std::vector<HWInfoEvent> events,
           int64_t duration) {
  service::sendStartHWInfoEventReq(pid, sn, events, duration);
}

// Sends a list of one event with a duration of 0.
void Stop(const std::string& pid, const std::string& sn, HWInfoEvent event) {
  service::sendStopHWInfoEventReq(pid, sn, {std::move(event)}, 0);
}

}  // namespace

// Switching on needs a hwinfo record for the clock format, and front() on an empty list would be
// undefined. Switching off needs only the event name and the OLED mark, so hwinfo is not looked
// at.
std::optional<std::string> funcSetOledTime(const std::string& pid, const std::string& sn,
                                           const Function& f) {
  HWInfoEvent event;
  event.EventName = kTimeEvent;
  event.IsOLED = true;
  if (f.switch_ != 0) {
    if (f.hwinfo.empty()) return std::nullopt;
    // Format 1 selects the 24-hour clock here, while funcSetOledHWInfo tests for 2.
    event.Is24Clock = f.hwinfo.front().time_format == 1;
    event.WithSecond = true;
    Start(pid, sn, {event}, f.duration);
  } else {
    Stop(pid, sn, event);
  }
  return kTrue;
}

std::optional<std::string> funcSetOledBattery(const std::string& pid, const std::string& sn,
                                              const Function& f) {
  HWInfoEvent event;
  event.EventName = kBatteryEvent;
  event.IsOLED = true;
  if (f.switch_ != 0) {
    if (f.hwinfo.empty()) return std::nullopt;
    // The number is passed on unchanged as the style; only the first hwinfo record counts.
    event.BatteryStyle = f.hwinfo.front().laptop_battery;
    Start(pid, sn, {event}, f.duration);
  } else {
    Stop(pid, sn, event);
  }
  return kTrue;
}

// Gives each item at most one event, testing time first, then battery, then activities. An item
// with time_format 2 and laptop_battery 1 thus becomes a 24-hour time event alone.
std::optional<std::string> funcSetOledHWInfo(const std::string& pid, const std::string& sn,
                                             const Function& f) {
  std::vector<HWInfoEvent> events;
  for (const Hwinfo& item : f.hwinfo) {
    HWInfoEvent event;
    if (item.time_format != 0) {
      event.EventName = kTimeEvent;
      event.Is24Clock = item.time_format == 2;
    } else if (item.laptop_battery != 0) {
      event.EventName = kBatteryEvent;
    } else {
      for (const auto& source : kActivities) {
        // Tests presence, not value, so index 0 counts. With cpu_usage_index 0 and
        // dram_usage_index 3, the activities are {0, 0} and {48, 3}.
        if (const auto& index = item.*source.index) {
          event.Activities.push_back(HWInfoActivity{source.id, *index});
        }
      }
      // An item that asks for nothing is dropped rather than sent as a nameless event.
      if (event.Activities.empty()) continue;
      event.EventName = kActivityEvent;
      event.Interval = f.duration;
    }
    events.push_back(std::move(event));
  }
  // One request carries the events of all items in their order.
  Start(pid, sn, std::move(events), f.duration);
  return kTrue;
}

std::optional<std::string> funcCloseOledSoftwareFunction(const std::string& pid,
                                                         const std::string& sn,
                                                         const Function& f) {
  HWInfoEvent event;
  // A switch that is off selects the event to stop. hw_info_switch is tested first, so with both
  // off only the activity event is stopped.
  if (!f.hw_info_switch) {
    event.EventName = kActivityEvent;
  } else if (!f.laptop_battery_switch) {
    event.EventName = kBatteryEvent;
  }
  Stop(pid, sn, event);
  return kTrue;
}

std::optional<std::string> funcAutoResponseEvent(const std::string& pid, const std::string& sn,
                                                 const Function& f) {
  HWInfoEvent event;
  event.EventName = kPowerEvent;
  event.Interval = f.timer;
  event.EventIndex = f.event_index;
  // Starting takes on_off of exactly 1 and a positive timer, which then serves as both interval
  // and duration. For example, on_off 1 with timer 0 sends a stop.
  if (f.on_off == 1 && f.timer > 0) {
    Start(pid, sn, {event}, f.timer);
  } else {
    Stop(pid, sn, event);
  }
  return kTrue;
}

}  // namespace vesk::keyboard
