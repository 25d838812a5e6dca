#pragma once
// The profile route's module: POST /device/keyevent/:sn reaches the process's profile store.
#include "qyx-service/api/api.h"

namespace qyx::api {

// `handlers` with the profile requests filled in.
Handlers WithProfileRequests(Handlers handlers);

}  // namespace qyx::api
