#pragma once
// The one table of ports as config.json holds them: what qyx::config::ParsePort makes of each, and
// so what every reader of a port must make of it (the tray application's hub client, the UI host's
// page address, the device fetcher, the web framework stand-in, whose Node test reads this file:
// keep each case on the form {"...", number}). Header only.
#include <string_view>

namespace qyx::testing {

struct PortTextCase {
  std::string_view text;
  int port;  // 0: refused
};

// Texts (the framework port is text), as the text itself.
inline constexpr PortTextCase kPortTextCases[] = {
    {"1450", 1450},   {"1042", 1042},  {"1", 1},         {"65535", 65535},  {"01042", 1042},
    {"00080", 80},    {"0", 0},        {"00000", 0},     {"001042", 0},     {"65536", 0},
    {"99999", 0},     {"", 0},         {"1042 ", 0},     {" 1042", 0},      {"+1042", 0},
    {"-1", 0},        {"1e3", 0},      {"1450.0", 0},    {"0x50", 0},       {"10.0.0.1:80", 0},
    {"1042@evil", 0}, {"1@evil", 0},   {"evil.com:80", 0}, {"99999999999999999999", 0},
};

// JSON values other than text (the service's port is a number), as JSON text.
inline constexpr PortTextCase kPortValueCases[] = {
    {"1450", 1450},        {"1451.0", 1451},  {"1", 1},          {"65535", 65535},   {"0", 0},
    {"65536", 0},          {"-1", 0},         {"1450.5", 0},     {"null", 0},        {"true", 0},
    {"[1450]", 0},         {"{\"port\": 1450}", 0},  {"18446744073709551615", 0},    {"1e300", 0},
};

}  // namespace qyx::testing
