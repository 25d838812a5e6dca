#pragma once
// The WebSocket endpoint on 127.0.0.1:9013. Init is a no-op until the endpoint is built; a
// second Init in the same process must not fail.
namespace qyx::websocket {

void Init();

}  // namespace qyx::websocket
