#pragma once
// The WebSocket endpoint's requests and replies, apart from the server (C++17, as the server's
// own target is built). A request is one XML document; its root element's name is not examined.
#include <functional>
#include <optional>
#include <string>

#include "platform/notify/notification_names.h"

namespace qyx::websocket {

struct Message {
  std::string Command;      // "command"
  std::string Device;       // "device"
  std::string DongleSn;     // "dongleSn"
  std::string DeviceSn;     // "deviceSn"
  std::string CommandType;  // "command_type"
  std::string ModelName;    // "model_name"
  std::string Text;         // "text"
};

// The parsed request, or the parser's error text.
struct Parsed {
  std::optional<Message> message;
  std::string error;
};
Parsed ParseMessage(const std::string& xml);

// Posts the toast notification: name, device name, product id, message.
using SendNotificationFn =
    std::function<void(const std::string& name, const std::string& device_name, const std::string& pid,
                       const std::string& message)>;

inline constexpr const char* kShowToast = platform::notify::names::eventShowToast.data();

// What the endpoint answers to one request: the reply text, or nothing (no reply). ShowToast of
// kind "dpi" calls `send_notification`.
std::optional<std::string> Dispatch(const Message& m, const SendNotificationFn& send_notification);

// A JSON string's contents for `text` (quotes, backslashes and control characters escaped).
std::string JsonEscape(const std::string& text);

// Whether an upgrade with this Origin header (empty: none) is allowed: none, or a loopback host
// (localhost, 127.0.0.1, ::1) with any scheme and port.
bool OriginAllowed(const std::string& origin);

}  // namespace qyx::websocket
