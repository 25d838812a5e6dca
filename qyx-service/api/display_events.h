#pragma once
// The display-event routes' modules: POST /event/start and /event/stop reach the keyboard's
// display timers and power ticker, or the mouse's power ticker.
#include "qyx-service/api/api.h"

namespace qyx::api {

// `handlers` with the four display-event functions filled in.
Handlers WithDisplayEvents(Handlers handlers);

}  // namespace qyx::api
