#pragma once
// Reading a received Post signal into a notification, within bounds. Any program on the session
// bus may send one, so the reader walks the message itself (sd-bus, no copy of the whole
// dictionary) and gives up as soon as the user information passes a bound, before it has built
// more than the bound allows.
#include <cstddef>
#include <optional>
#include <string>

#include "platform/notify/notify.h"

typedef struct sd_bus_message sd_bus_message;

namespace platform::notify::internal {

// What one notification's user information may take: its bytes as they travel (texts, keys,
// numbers and signatures, without the padding between them), and its entries (those of every
// dictionary and the items of every array, at any depth, also those of values left out).
inline constexpr std::size_t kMaxUserInfoBytes = 64 * 1024;
inline constexpr std::size_t kMaxUserInfoEntries = 256;

struct WireLimits {
  std::size_t maxBytes = kMaxUserInfoBytes;
  std::size_t maxEntries = kMaxUserInfoEntries;
};

struct ReadPost {
  std::string name;  // the first argument, when it is a text
  // The user information; none when the signal was dropped or is not one of ours.
  std::optional<UserInfo> userInfo;
  // Why the signal was dropped (a bound passed); empty otherwise.
  std::string dropped;
};

// Reads the body of a Post signal (`sa{sv}`, or only the name) from the message's start. A body
// of another signature, or one sd-bus cannot read, is not ours: no name and no reason.
ReadPost ReadPostSignal(sd_bus_message* message, const WireLimits& limits = {});

}  // namespace platform::notify::internal
