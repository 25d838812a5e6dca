#include "websocket/websocket.h"

namespace websocket {

void Init() {}

}  // namespace websocket
