#pragma once
// Device exchanges of the handlers: one library-wide lock around each exchange and the rule
// that decides whether a reply counts as success.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyx/report_opcodes.h"

namespace vesk::utils {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kReportSize = 64;

// A 64-byte report starting with the given bytes, zero-filled.
Bytes MakeReport(std::initializer_list<uint8_t> head);
// Opcode a b with value v: a b 00 00 v.
Bytes OneValueReport(uint8_t a, uint8_t b, int64_t value);
// The report of op, then the given bytes from byte 2.
Bytes MakeReport(qyx::opcodes::Opcode op, std::initializer_list<uint8_t> from_byte2 = {});
// op 00 00 v.
Bytes OneValueReport(qyx::opcodes::Opcode op, int64_t value);

// The values one report field can carry.
struct FieldRange {
  int64_t lo = 0;
  int64_t hi = 0xFF;
};
inline constexpr FieldRange kByteField{};

// Whether a command's value fits the report field it goes to; a value that does not is logged
// ("<name> out of range: <value>") and the command is refused before anything is sent, never
// wrapped to its low bits.
bool FieldFits(std::string_view name, int64_t value, FieldRange range = kByteField);

// Serialises device exchanges of this library (not re-entrant).
std::mutex& sendCommandLock();

// Empty, short, or the device's FF AA answer: failure.
bool PassesFailureRule(const std::optional<Bytes>& reply);

using SendStep = std::function<std::optional<Bytes>()>;

// A step that sends one report for this device and applies the failure rule.
SendStep MakeSendStep(std::string product_id, std::string serial_number, Bytes report);

std::optional<Bytes> sendCommandWithBlockLock(const SendStep& step);

// For callers that already hold sendCommandLock.
std::optional<Bytes> sendCommandWithoutLock(std::string_view product_id,
                                            std::string_view serial_number, const Bytes& report);
std::optional<Bytes> sendMultipleCommandsWithoutLock(std::string_view product_id,
                                                     std::string_view serial_number,
                                                     const std::vector<Bytes>& reports);

}  // namespace vesk::utils
