/*
 * Points the two button-assignment handlers at the keyboard and mouse modules, leaving the other
 * handlers as passed in.
 */
#include "qyx-service/api/key_events.h"

#include "qyx-service/keyboard/keyevent.h"
#include "qyx-service/mouse/keyevent.h"

namespace qyx::api {

Handlers WithKeyEvents(Handlers handlers) {
  handlers.keyboardHandleKeyEvent = qyx::keyboard::HandleKeyEvent;
  handlers.mouseHandleKeyEvent = qyx::mouse::HandleKeyEvent;
  return handlers;
}

}  // namespace qyx::api
