/*
 * Runs the mouse's power reports: a start request with a "power_event" entry starts a ticker in
 * the shared PowerTickers, and a stop request or a disconnect clears it. Each start takes its own
 * copy of the seams and fills the empty ones with the real functions.
 */
#include "qyx-service/mouse/timers.h"

#include <mutex>

#include "qyx-service/mouse/exchange.h"
#include "qyx-service/service/registry.h"
#include "qyx/alert.h"

namespace qyx::mouse {

namespace {

struct State {
  std::mutex seams_mutex;  // guards seams
  TimerSeams seams;
  utils::PowerTickers powerTickers{utils::kMousePower};
};
State& S() {
  static State* state = new State;  // never destroyed: see the keyboard's timers
  return *state;
}

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged. Null means no entry matched.
const qyx::records::HWInfoEvent* FirstPowerEvent(const std::vector<qyx::records::HWInfoEvent>& events) {
  for (const auto& e : events) {
    if (e.EventName == "power_event") return &e;
  }
  return nullptr;
}

}  // namespace

void SetTimerSeams(TimerSeams seams) {
  std::lock_guard lock(S().seams_mutex);
  S().seams = std::move(seams);
}

void HandleStartHWInfoEvent(const std::string& product_id, const std::string& serial_number,
                            const std::vector<qyx::records::HWInfoEvent>& events, int64_t) {
  if (const auto* e = FirstPowerEvent(events)) powerAutoResponseEvent(product_id, serial_number, e->Interval, e->EventIndex);
}

void HandleStopHWInfoEvent(const std::string&, const std::string& serial_number,
                           const std::vector<qyx::records::HWInfoEvent>& events, int64_t) {
  if (FirstPowerEvent(events)) clearPowerAutoResponseEvents(serial_number);
}

void powerAutoResponseEvent(const std::string& product_id, const std::string& serial_number, int64_t interval,
                            int64_t event_index) {
  // Copied under the lock, so that Start runs without holding it and the defaults filled in below
  // never reach the stored seams.
  TimerSeams s;
  {
    std::lock_guard lock(S().seams_mutex);
    s = S().seams;
  }
  if (!s.clock) s.clock = &utils::SystemClock();
  // Must come before the default exchange is filled in: after that s.exchange is never empty, and
  // the registry lookup would never be chosen.
  if (!s.present && !s.exchange) {
    s.present = [](const std::string& pid, const std::string& sn) {
      return service::DefaultRegistry().FindDevice(pid, sn) != nullptr;
    };
  }
  if (!s.exchange) s.exchange = sendCommandWithBlockLock;
  if (!s.alert) s.alert = vesk::Alert;
  S().powerTickers.Start(product_id, serial_number, interval, event_index, s.exchange, s.alert, *s.clock, s.present);
}

void clearPowerAutoResponseEvents(const std::string& serial_number) { S().powerTickers.Clear(serial_number); }

void ClearEventTimer(const std::string& serial_number) { clearPowerAutoResponseEvents(serial_number); }

void StopEventTimers() { clearPowerAutoResponseEvents("all"); }

size_t CountPowerTickers() { return S().powerTickers.Size(); }

}  // namespace qyx::mouse
