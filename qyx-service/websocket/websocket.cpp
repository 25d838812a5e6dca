#include "qyx-service/websocket/websocket.h"

namespace qyx::websocket {

void Init() {}

}  // namespace qyx::websocket
