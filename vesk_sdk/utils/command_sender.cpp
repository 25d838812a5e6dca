/*
 * Builds fixed-size reports, passes them to the device service and turns a reply that breaks the
 * failure rule into nullopt, so callers have one thing to test. Locking is left to the entry
 * point: sendCommandWithBlockLock holds the library mutex while a step runs, and the steps and the
 * WithoutLock functions take no lock themselves.
 */
#include "utils/command_sender.h"

#include <algorithm>

#include "qyx/logger.h"
#include "service/service.h"

namespace vesk::utils {
namespace {

std::optional<Bytes> ApplyFailureRule(std::optional<Bytes> reply) {
  if (!PassesFailureRule(reply)) return std::nullopt;
  return reply;
}

}  // namespace

Bytes MakeReport(std::initializer_list<uint8_t> head) {
  Bytes report(kReportSize, 0);
  std::copy_n(head.begin(), std::min(head.size(), kReportSize), report.begin());
  return report;
}

Bytes OneValueReport(uint8_t a, uint8_t b, int64_t value) {
  // The cast keeps the low 8 bits, so 0x1203 is sent as 03; FieldFits is the check that refuses
  // such a value beforehand.
  return MakeReport({a, b, 0, 0, static_cast<uint8_t>(value)});
}

bool FieldFits(std::string_view name, int64_t value, FieldRange range) {
  if (value >= range.lo && value <= range.hi) return true;
  QLOG_ERROR("%.*s out of range: %lld", static_cast<int>(name.size()), name.data(),
             static_cast<long long>(value));
  return false;
}

Bytes MakeReport(qyx::opcodes::Opcode op, std::initializer_list<uint8_t> from_byte2) {
  Bytes report = MakeReport({op.group, op.command});
  // At most 62 bytes are copied, since the opcode fills the first two; extra input is dropped
  // instead of written past the end.
  std::copy_n(from_byte2.begin(), std::min(from_byte2.size(), kReportSize - 2), report.begin() + 2);
  return report;
}

Bytes OneValueReport(qyx::opcodes::Opcode op, int64_t value) {
  return OneValueReport(op.group, op.command, value);
}

std::mutex& sendCommandLock() {
  static std::mutex lock;
  return lock;
}

bool PassesFailureRule(const std::optional<Bytes>& reply) {
  if (!reply || reply->empty()) return false;
  // Handlers read fixed offsets of the reply, so anything shorter than a report is a failure.
  if (reply->size() < kReportSize) return false;
  return !((*reply)[0] == 0xFF && (*reply)[1] == 0xAA);
}

SendStep MakeSendStep(std::string product_id, std::string serial_number, Bytes report) {
  // The step owns its copies of the ids and the report, so it can run after the caller's arguments
  // are gone.
  return [pid = std::move(product_id), sn = std::move(serial_number), r = std::move(report)]() {
    return ApplyFailureRule(service::SendCommand(pid, sn, r));
  };
}

std::optional<Bytes> sendCommandWithBlockLock(const SendStep& step) {
  // The mutex is not recursive: a step that locks sendCommandLock again would deadlock.
  std::lock_guard<std::mutex> hold(sendCommandLock());
  return step();
}

std::optional<Bytes> sendCommandWithoutLock(std::string_view product_id,
                                            std::string_view serial_number, const Bytes& report) {
  return ApplyFailureRule(service::sendCommand(product_id, serial_number, report, {}));
}

std::optional<Bytes> sendMultipleCommandsWithoutLock(std::string_view product_id,
                                                     std::string_view serial_number,
                                                     const std::vector<Bytes>& reports) {
  // One reply stands for the whole list, and the failure rule judges that one.
  return ApplyFailureRule(service::sendCommand(product_id, serial_number, {}, reports));
}

}  // namespace vesk::utils
