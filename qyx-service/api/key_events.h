#pragma once
// The button-assignment route's modules: POST /device/keyevent reaches the mouse's or the
// keyboard's button assignment.
#include "qyx-service/api/api.h"

namespace qyx::api {

// `handlers` with the two button-assignment functions filled in.
Handlers WithKeyEvents(Handlers handlers);

}  // namespace qyx::api
