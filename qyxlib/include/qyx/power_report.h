#pragma once
// The power query of wireless keyboards and mice and the power event it turns into, plus a table
// of power tickers (the service keeps one for keyboards and one for mice, the mouse library one).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qyx/clock.h"
#include "qyx/ticker.h"
#include "qyx/xml_escape.h"

namespace qyx::utils {

using Bytes = std::vector<uint8_t>;

// What differs between the keyboard's and the mouse's power query.
struct PowerKind {
  uint8_t query_code;     // byte 1 of the query and of a valid reply (0x01 keyboard, 0x07 mouse)
  size_t power_at;        // reply byte of the power
  size_t charging_at;     // reply byte of the charging state
  const char* device_type;  // "2" keyboard, "1" mouse
};
inline constexpr PowerKind kKeyboardPower{0x01, 5, 8, "2"};
inline constexpr PowerKind kMousePower{0x07, 4, 9, "1"};

struct PowerState {
  int power = 0;
  int charging = 0;
};

Bytes PowerQuery(const PowerKind& kind);
// Nothing when the reply is not this kind's power reply (too short, or not 0x12 and the code).
std::optional<PowerState> ParsePowerReply(const PowerKind& kind, const Bytes& reply);
// The XML power event (command 003): the one builder of it. Product id and serial number are
// XML-escaped (XmlEscape).
std::string PowerEvent(const PowerKind& kind, const std::string& product_id, const std::string& serial_number,
                       int64_t event_index, const PowerState& state);

// One package's power tickers, at most one per serial number.
class PowerTickers {
 public:
  using Exchange = std::function<std::optional<Bytes>(const std::string& pid, const std::string& sn, const Bytes&)>;
  using Alert = std::function<void(const std::string& event)>;
  // Whether the device is connected now; a ticker whose device is not skips its query (noted once
  // in the missing-device log, not every tick).
  using Present = std::function<bool(const std::string& pid, const std::string& sn)>;

  explicit PowerTickers(const PowerKind& kind) : kind_(kind) {}

  // powerAutoResponseEvent: replaces the serial's ticker; an interval below one second only
  // removes it. The first query comes one period after the start. Each tick sends the query
  // through `exchange` and a valid reply's event through `alert`; an empty `present` takes every
  // device as connected.
  void Start(const std::string& product_id, const std::string& serial_number, int64_t interval_ms,
             int64_t event_index, Exchange exchange, Alert alert, Clock& clock, Present present = {});
  // clearPowerAutoResponseEvents: a serial number or "all".
  void Clear(const std::string& serial_number);
  size_t Size() const { return table_.Size(); }
  bool Has(const std::string& serial_number) const { return table_.Has(serial_number); }

 private:
  const PowerKind& kind_;
  MissingDeviceLog missing_;
  TickerTable table_;  // last: its tasks end before the log goes
};

}  // namespace qyx::utils
