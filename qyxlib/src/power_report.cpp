/*
 * Polls devices for their power state at an interval and reports each answer as an XML event. On a
 * tick, the callback set up by PowerTickers::Start sends the report from PowerQuery through the
 * caller's exchange, ParsePowerReply checks the answer, and PowerEvent builds the text given to
 * alert. Tickers are kept in one table by serial number.
 */
#include "qyx/power_report.h"

#include <cinttypes>
#include <cstdio>

#include "qyx/logger.h"

namespace qyx::utils {

namespace {
constexpr size_t kReportLength = 64;
}

Bytes PowerQuery(const PowerKind& kind) {
  Bytes q(kReportLength, 0);
  q[0] = 0x12;
  q[1] = kind.query_code;
  return q;
}

// The lengths are checked before the offsets are used: with power_at 5, a reply of 5 bytes ends at
// index 4 and is refused. The first two bytes must repeat those of the query.
std::optional<PowerState> ParsePowerReply(const PowerKind& kind, const Bytes& reply) {
  if (reply.size() <= kind.power_at || reply.size() <= kind.charging_at) return std::nullopt;
  if (reply[0] != 0x12 || reply[1] != kind.query_code) return std::nullopt;
  return PowerState{reply[kind.power_at], reply[kind.charging_at]};
}

std::string PowerEvent(const PowerKind& kind, const std::string& product_id, const std::string& serial_number,
                       int64_t event_index, const PowerState& state) {
  // 160 bytes are enough: 77 fixed characters, at most 20 for the index and 11 for each int, plus
  // the final zero.
  char body[160];
  std::snprintf(body, sizeof body,
                "<cmd>003</cmd><event_index>%" PRId64 "</event_index><power>%d</power><charging>%d</charging>",
                event_index, state.power, state.charging);
  return std::string("<root><device_type key=\"") + kind.device_type + "\"><device key=\"" + XmlEscape(product_id) +
         "\"><sn>" + XmlEscape(serial_number) + "</sn>" + body + "</device></device_type></root>";
}

void PowerTickers::Start(const std::string& product_id, const std::string& serial_number, int64_t interval_ms,
                         int64_t event_index, Exchange exchange, Alert alert, Clock& clock, Present present) {
  const auto period = PeriodOf(interval_ms);
  if (period.count() <= 0) {
    table_.Clear(serial_number);
    return;
  }
  const PowerKind& kind = kind_;
  // The callback refers to kind, the missing log and the clock, so these must outlive the ticker.
  // It owns the rest, including the query, which is built once.
  table_.Start(
      serial_number, period, false,
      [&kind, &missing_log = missing_, &clock, product_id, serial_number, event_index, exchange = std::move(exchange),
       alert = std::move(alert), present = std::move(present), query = PowerQuery(kind_), missing = false]() mutable {
        if (present && !present(product_id, serial_number)) {
          // Noted on the first tick of an absence only; the flag is cleared once the device is
          // present, so a later absence is noted again.
          if (!missing) missing_log.Note(product_id, serial_number, clock);
          missing = true;
          return;
        }
        missing = false;
        const auto reply = exchange(product_id, serial_number, query);
        const auto state = reply ? ParsePowerReply(kind, *reply) : std::nullopt;
        if (!state) {
          QLOG_ERROR("Failed to get power info: %s %s", product_id.c_str(), serial_number.c_str());
          return;
        }
        alert(PowerEvent(kind, product_id, serial_number, event_index, *state));
      },
      clock);
}

// The serial number "all" is a reserved word here, unlike in Start, which passes it to the table
// as it is.
void PowerTickers::Clear(const std::string& serial_number) {
  if (serial_number == "all") {
    table_.ClearAll();
    return;
  }
  if (table_.Clear(serial_number)) {
    QLOG_DEBUG("Power AutoResponse Ticker cleared: %s", serial_number.c_str());
  } else {
    QLOG_DEBUG("Power AutoResponse Ticker not found: %s", serial_number.c_str());
  }
}

}  // namespace qyx::utils
