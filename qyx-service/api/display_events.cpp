/*
 * Points the four display-event handlers at the keyboard and mouse modules; `handlers` is taken by
 * value and returned, so whatever else it holds is kept.
 */
#include "qyx-service/api/display_events.h"

#include "qyx-service/keyboard/timers.h"
#include "qyx-service/mouse/timers.h"

namespace qyx::api {

Handlers WithDisplayEvents(Handlers handlers) {
  handlers.keyboardHandleStartHWInfoEvent = qyx::keyboard::HandleStartHWInfoEvent;
  handlers.keyboardHandleStopHWInfoEvent = qyx::keyboard::HandleStopHWInfoEvent;
  handlers.mouseHandleStartHWInfoEvent = qyx::mouse::HandleStartHWInfoEvent;
  handlers.mouseHandleStopHWInfoEvent = qyx::mouse::HandleStopHWInfoEvent;
  return handlers;
}

}  // namespace qyx::api
