#pragma once
// The WebSocket endpoint on 127.0.0.1:9013. Init starts its server once per process on a task of
// its own (not restarted); a later Init (a service restart) leaves it serving and does not fail.
// While the port is busy the task tries again every few seconds (see endpoint.h).
#include <cstdint>
#include <string>

namespace qyx::websocket {

inline constexpr uint16_t kPort = 9013;

void Init();
// As Init, on another port (0: any free port), for tests.
void InitOnPort(uint16_t port);
// The port the endpoint serves on; 0 until it listens, or when it could not.
uint16_t ServingPort();
// Waits until the first try of this process's endpoint to bind has ended: true when it listens,
// false when the port was busy (it goes on trying). False when Init has not run.
bool WaitStarted();

// Posts `name` on the service's event centre with {"deviceName", "pid", "message"} (all text).
void SendNotification(const std::string& name, const std::string& device_name, const std::string& pid,
                      const std::string& message);

}  // namespace qyx::websocket
