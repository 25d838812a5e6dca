/*
 * Runs the timers that keep sending reports to a keyboard's display, filed by serial number. A
 * start request sorts its events: some share one rotating timer, others get a timer in a table of
 * their own, and power events go to the power tickers. On a tick the display timers check that the
 * device is present, build the report with GetCmd and send it through the exchange. Stopping
 * clears the tables by serial number or by the word "all". The tables and the replaceable seams
 * live in one process-wide State, and each timer keeps the copy of the seams it started with.
 */
#include "qyx-service/keyboard/timers.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "qyx-service/internal/pkg/hardwareInfo/hardware_info.h"
#include "qyx-service/keyboard/battery.h"
#include "qyx-service/keyboard/exchange.h"
#include "qyx-service/service/registry.h"
#include "qyx/alert.h"
#include "qyx/ticker.h"
#include "qyx/logger.h"

namespace qyx::keyboard {

namespace {

// The display events of /event/start and /event/stop, by the name a request gives them.
enum class EventKind { kUnknown, kTime, kPower, kBattery, kActivity, kBatteryWithStyle };
struct EventName {
  std::string_view name;
  EventKind kind;
};
constexpr EventName kEventNames[] = {
    {"time_event", EventKind::kTime},
    {"power_event", EventKind::kPower},
    {"battery_event", EventKind::kBattery},
    {"activity_event", EventKind::kActivity},
    {"battery_with_style_event", EventKind::kBatteryWithStyle},
};

// The match is exact and case-sensitive; any other name gives kUnknown.
EventKind EventKindOf(std::string_view name) {
  for (const auto& row : kEventNames) {
    if (row.name == name) return row.kind;
  }
  return EventKind::kUnknown;
}

// Never destroyed: timer tasks may still look their tables up while the process ends.
struct State {
  std::mutex seams_mutex;  // guards seams
  TimerSeams seams;
  utils::MissingDeviceLog missing;  // the display timers'
  utils::TickerTable hwInfoTickers;
  utils::TickerTable batteryTickers;
  utils::TickerTable timeTickers;
  utils::PowerTickers powerTickers{utils::kKeyboardPower};
};
State& S() {
  // The language makes this first-use initialisation thread-safe, so no lock is needed to reach
  // the state.
  static State* state = new State;
  return *state;
}

// The seams with every empty member filled with the real one.
TimerSeams Seams() {
  TimerSeams s;
  {
    // Only the copy is made under the lock. The defaults go into the copy, so the stored seams
    // keep their empty members.
    std::lock_guard lock(S().seams_mutex);
    s = S().seams;
  }
  if (!s.clock) s.clock = &utils::SystemClock();
  // This must come before exchange gets its default below. A caller that replaced only the
  // exchange has no registered device, so presence is assumed; once the default is filled in, the
  // two cases could not be told apart.
  if (!s.present) {
    if (s.exchange) {
      s.present = [](const std::string&, const std::string&) { return true; };
    } else {
      s.present = [](const std::string& pid, const std::string& sn) {
        return service::DefaultRegistry().FindDevice(pid, sn) != nullptr;
      };
    }
  }
  if (!s.exchange) s.exchange = sendCommandWithBlockLock;
  if (!s.alert) s.alert = vesk::Alert;
  if (!s.sources.now) s.sources.now = LocalNow;
  if (!s.sources.battery) s.sources.battery = [] { return getBatteryInfo(); };
  if (!s.sources.hardware) s.sources.hardware = hardwareInfo::Values;
  return s;
}

// Whether the timer's device is connected; a timer notes a missing device once, not every tick.
bool Present(const TimerSeams& s, const std::string& product_id, const std::string& serial_number, bool& missing) {
  if (!s.present(product_id, serial_number)) {
    if (!missing) S().missing.Note(product_id, serial_number, *s.clock);
    missing = true;
    return false;
  }
  // Clearing the flag lets a later disconnection be noted again.
  missing = false;
  return true;
}

// Sends the event's report; an empty report (battery not readable) is not sent, the reply unused.
void Send(const TimerSeams& s, const std::string& product_id, const std::string& serial_number,
          const HWInfoEvent& event) {
  const Report report = GetCmd(event, s.sources);
  if (report.empty()) return;
  (void)s.exchange(product_id, serial_number, report);
}

// One timer per serial number sends one event per tick in list order: with three entries, next
// runs 0, 1, 2, 0, so each entry is sent on every third tick.
void StartRotating(const std::string& product_id, const std::string& serial_number, int64_t duration,
                   std::vector<HWInfoEvent> list) {
  const auto period = utils::PeriodOf(duration);
  // An empty list or a period that is not positive returns before Start, so a rotating timer
  // already running is left alone.
  if (period.count() <= 0 || list.empty()) return;
  TimerSeams s = Seams();
  // Taken before s is moved into the task, because the clock is still needed as an argument of the
  // same call.
  utils::Clock& clock = *s.clock;
  S().hwInfoTickers.Start(
      serial_number, period, true,
      [s = std::move(s), product_id, serial_number, list = std::move(list), next = size_t{0},
       missing = false]() mutable {
        // A tick without the device leaves next unchanged, so the rotation resumes at the entry
        // that was due.
        if (!Present(s, product_id, serial_number, missing)) return;
        Send(s, product_id, serial_number, list[next]);
        next = (next + 1) % list.size();
      },
      clock);
}

// Repeats one event on its own timer. The table is passed in so that this timer can run beside the
// rotating one of the same serial number.
void StartSingle(utils::TickerTable& table, const std::string& product_id, const std::string& serial_number,
                 int64_t duration, HWInfoEvent event) {
  const auto period = utils::PeriodOf(duration);
  if (period.count() <= 0) return;
  TimerSeams s = Seams();
  utils::Clock& clock = *s.clock;
  table.Start(
      serial_number, period, true,
      [s = std::move(s), product_id, serial_number, event = std::move(event), missing = false]() mutable {
        if (!Present(s, product_id, serial_number, missing)) return;
        Send(s, product_id, serial_number, event);
      },
      clock);
}

// Clears one table for a serial number or "all", with the table's own log texts; false when the
// serial number had no timer there.
bool ClearTable(utils::TickerTable& table, const char* what, const std::string& serial_number) {
  // The word "all" is reserved here and counts as success even when the table is empty.
  if (serial_number == "all") {
    table.ClearAll();
  } else if (!table.Clear(serial_number)) {
    QLOG_DEBUG("%s Ticker not found: %s", what, serial_number.c_str());
    return false;
  }
  QLOG_DEBUG("%s Ticker cleared: %s", what, serial_number.c_str());
  return true;
}

// The hardware observer serves the rotating timers of every serial number, so it is stopped and
// its values zeroed only when the last of them is gone. If this serial number had no timer,
// nothing further happens.
void ClearRotating(const std::string& serial_number) {
  if (!ClearTable(S().hwInfoTickers, "HWInfo", serial_number)) return;
  if (S().hwInfoTickers.Size() == 0) {
    hardwareInfo::stopHardwareInfoObserver();
    hardwareInfo::Zero();
  }
}

}  // namespace

// Reaches only timers started afterwards; running ones hold their own copies.
void SetTimerSeams(TimerSeams seams) {
  std::lock_guard lock(S().seams_mutex);
  S().seams = std::move(seams);
}

void HandleStartHWInfoEvent(const std::string& product_id, const std::string& serial_number,
                            const std::vector<qyx::records::HWInfoEvent>& events, int64_t duration) {
  std::vector<HWInfoEvent> rotating;
  for (const auto& e : events) {
    switch (EventKindOf(e.EventName)) {
      case EventKind::kTime:
        // The OLED variant of the time gets its own timer, while the plain one joins the rotation.
        if (e.IsOLED) {
          StartSingle(S().timeTickers, product_id, serial_number, duration,
                      HWInfoTimeEvent{e.Is24Clock, e.WithSecond});
        } else {
          rotating.emplace_back(HWInfoTimeEvent{e.Is24Clock, e.WithSecond});
        }
        break;
      case EventKind::kPower:
        powerAutoResponseEvent(product_id, serial_number, e.Interval, e.EventIndex);
        break;
      case EventKind::kBattery:
        rotating.emplace_back(HWInfoBatteryEvent{});
        break;
      case EventKind::kActivity:
        // The interval is clamped before narrowing to int: 3000000000 becomes 2147483647 instead
        // of wrapping to a negative number.
        hardwareInfo::startHardwareInfoObserver(
            static_cast<int>(std::clamp<int64_t>(e.Interval, INT32_MIN, INT32_MAX)));
        rotating.emplace_back(HWInfoActivityEvent{e.Activities});
        break;
      case EventKind::kBatteryWithStyle:
        StartSingle(S().batteryTickers, product_id, serial_number, duration,
                    HWInfoBatteryWithStyleEvent{e.BatteryStyle});
        break;
      case EventKind::kUnknown:
        QLOG_WARN("Unknown event name: %s", e.EventName.c_str());
        break;
    }
  }
  // Started after the loop, so that the collected events share one timer in the order of the
  // request.
  StartRotating(product_id, serial_number, duration, std::move(rotating));
}

void HandleStopHWInfoEvent(const std::string&, const std::string& serial_number,
                           const std::vector<qyx::records::HWInfoEvent>& events, int64_t) {
  for (const auto& e : events) {
    const EventKind kind = EventKindOf(e.EventName);
    // The IsOLED test mirrors the start path; without it a stop for the OLED time would look in
    // the wrong table.
    if (kind == EventKind::kTime && e.IsOLED) {
      ClearTable(S().timeTickers, "Time", serial_number);
    } else if (kind == EventKind::kBatteryWithStyle) {
      ClearTable(S().batteryTickers, "Battery", serial_number);
    } else {
      ClearRotating(serial_number);
    }
  }
}

void powerAutoResponseEvent(const std::string& product_id, const std::string& serial_number, int64_t interval,
                            int64_t event_index) {
  TimerSeams s = Seams();
  // The power tickers get the same seams as the display timers, so a replaced exchange, clock or
  // presence check applies to both.
  S().powerTickers.Start(product_id, serial_number, interval, event_index, s.exchange, s.alert, *s.clock, s.present);
}

void clearPowerAutoResponseEvents(const std::string& serial_number) { S().powerTickers.Clear(serial_number); }

void ClearEventTimer(const std::string& serial_number) {
  clearPowerAutoResponseEvents(serial_number);
  ClearRotating(serial_number);
  ClearTable(S().batteryTickers, "Battery", serial_number);
  ClearTable(S().timeTickers, "Time", serial_number);
}

// Relies on ClearEventTimer handing the word "all" on to each table.
void StopEventTimers() { ClearEventTimer("all"); }

TimerCounts CountTimers() {
  // The sizes are read one after another, so timers started or cleared meanwhile can make the
  // counts differ from any single moment.
  return {S().hwInfoTickers.Size(), S().batteryTickers.Size(), S().timeTickers.Size(), S().powerTickers.Size()};
}

}  // namespace qyx::keyboard
