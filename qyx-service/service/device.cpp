/*
 * Builds the 64-byte command reports for the booster, connection-status and serial-number queries
 * and decodes their replies, whose payload starts at byte 4. Each query goes through the concrete
 * device's WriteAndRead, so this code has no transport handle of its own. A serial refresh checks
 * the connection status, asks for serial index 2, then index 1, and falls back to a text made from
 * the product ID. The stored serial is shared between tasks, so it is read and replaced under
 * serial_mutex_, which is never held during an exchange.
 */
#include "qyx-service/service/device.h"

#include <cstdio>

#include "qyx-service/internal/pkg/keyevent/keyevent.h"
#include "qyx/logger.h"
#include "qyx/report_opcodes.h"
#include "qyx-service/utils/hexdump.h"

namespace qyx::service {
namespace {

constexpr int kReportLength = 64;
constexpr int kSerialTries = 10;
constexpr uint16_t kKQ20ReceiverPid = 6789;
constexpr uint8_t kStatusUnknown = 255;

// Serial-number command byte 1 by product kind.
struct SerialCommand {
  const char* kind;
  uint8_t command;
};
constexpr SerialCommand kSerialCommands[] = {
    {qyx::catalogue::kKindMouse, 0x12},
    {qyx::catalogue::kKindKeyboard, 0x14},
};

// Bytes after the head stay zero. The head must not exceed kReportLength entries, as the copy has
// no bounds check.
Bytes Command(std::initializer_list<uint8_t> head) {
  Bytes cmd(kReportLength, 0);
  std::copy(head.begin(), head.end(), cmd.begin());
  return cmd;
}

// The group and command fill bytes 0 and 1, so from_byte2 may hold at most 62 entries.
Bytes Command(opcodes::Opcode op, std::initializer_list<uint8_t> from_byte2 = {}) {
  Bytes cmd = Command({op.group, op.command});
  std::copy(from_byte2.begin(), from_byte2.end(), cmd.begin() + 2);
  return cmd;
}

// Only 0-9, A-Z and a-z: std::isalnum would follow a host's locale.
bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Pads the ID to four digits: 6789 gives R00000006789, 12 characters like a queried serial; a
// five-digit ID gives 13.
std::string FallbackSerial(uint16_t product_id) {
  char text[32];
  std::snprintf(text, sizeof text, "R0000000%04d", static_cast<int>(product_id));
  return text;
}

}  // namespace

VESKDevice::VESKDevice(ConnectionType connection_type, std::string name, uint16_t product_id,
                       uint16_t vendor_id, utils::Clock& clock)
    : ConnectionType_(std::move(connection_type)),
      Name_(std::move(name)),
      ProductID_(product_id),
      VendorID_(vendor_id),
      clock_(clock) {}

std::string VESKDevice::GetDongleSerialNumber() { return dongleSerialNumber_; }

std::string VESKDevice::CurrentSerialNumber() {
  std::lock_guard lock(serial_mutex_);
  return SerialNumber_;
}

void VESKDevice::SetSerialNumber(std::string serial) {
  std::lock_guard lock(serial_mutex_);
  SerialNumber_ = std::move(serial);
}

std::string VESKDevice::GetSerialNumber() {
  // The lock is released between the check and the refresh: SetSerialNumber takes the same
  // non-recursive mutex and would deadlock if it were still held.
  if (CurrentSerialNumber().empty()) RefreshSerialNumber();
  return CurrentSerialNumber();
}

void VESKDevice::RefreshSerialNumber() {
  std::string serial = fetchDeviceSN();
  SetSerialNumber(serial);
  // The serial is empty only when fetchDeviceSN hands back a stored one that was never filled; the
  // next GetSerialNumber then queries again.
  if (!serial.empty()) keyevent::LoadProfileData(serial);
}

bool VESKDevice::checkBoosterConnectionState() {
  auto reply = WriteAndRead(Command(opcodes::kBooster, {opcodes::kBoosterConnectionState}), kReportLength);
  if (!reply.ok()) {
    QLOG_DEBUG("Failed to get booster connection state: %s", reply.error().c_str());
    return false;
  }
  // Byte 4 is read below, so at least five bytes are needed; a failed or short reply counts as not
  // connected.
  if (reply->size() <= 4) {
    if (utils::DebugLogEnabled()) {
      QLOG_DEBUG("Failed to get booster connection state: %s", utils::HexDumpText(*reply).c_str());
    }
    return false;
  }
  return (*reply)[4] == 1;
}

uint8_t VESKDevice::getConnectionStatus() {
  auto reply = WriteAndRead(Command(opcodes::kConnectionStatus), kReportLength);
  if (!reply.ok()) {
    QLOG_DEBUG("[%s]Failed to get connection status: %s", CurrentSerialNumber().c_str(),
               reply.error().c_str());
    return kStatusUnknown;
  }
  const Bytes& r = *reply;
  // An empty reply, or one starting FF AA, carries no status and must be caught before byte 4 is
  // taken as one.
  if (r.empty() || (r.size() >= 2 && r[0] == 0xFF && r[1] == 0xAA)) {
    QLOG_DEBUG("Failed to get connection status: 0xff 0xaa");
    return kStatusUnknown;
  }
  if (r.size() <= 4) return kStatusUnknown;
  return r[4];
}

std::string VESKDevice::querySerialNumber(uint8_t index) {
  const uint16_t product_id = GetProductID();
  const auto kind = qyx::catalogue::DeviceKindList().Get(product_id);
  const SerialCommand* command = nullptr;
  for (const auto& entry : kSerialCommands) {
    if (kind.found && kind.value == entry.kind) command = &entry;
  }
  if (command == nullptr) {
    QLOG_DEBUG("Device type is not supported: %d", static_cast<int>(product_id));
    return "";
  }
  // For a keyboard and index 2 the report starts 12 14 02 in hex, and the same bytes are sent on
  // every try.
  const Bytes cmd = Command({0x12, command->command, index});
  for (int attempt = 0; attempt < kSerialTries; ++attempt) {
    auto reply = WriteAndRead(cmd, kReportLength);
    if (!reply.ok()) {
      QLOG_DEBUG("Failed to get device sn index: %d, error: %s", index, reply.error().c_str());
      // A closed or vanished device never answers: more tries only hold up whoever waits for
      // this one (a stop closing a device that is still opening).
      if (reply.errorKind() == qyx::ErrorKind::kClosed) return "";
    } else if (reply->size() < 16) {
      if (utils::DebugLogEnabled()) {
        QLOG_DEBUG("Device sn is not valid length index: %d, sn: %s", index, utils::HexDumpText(*reply).c_str());
      }
    } else {
      // The serial is the 12 characters in bytes 4 to 15, hence the 16-byte minimum above. One
      // other character, such as a zero byte, rejects the reply and costs a try.
      const std::string sn(reply->begin() + 4, reply->begin() + 16);
      bool valid = true;
      for (const char c : sn) valid = valid && IsAsciiAlnum(c);
      if (valid) return sn;
      QLOG_DEBUG("Device sn is not valid utf-8 string index: %d, sn: %s", index, sn.c_str());
    }
    // Runs after the tenth failure too, so an index that never succeeds sleeps 10 x 500 ms = 5 s
    // on top of its exchanges.
    clock_.SleepFor(kSerialRetryPause);
  }
  return "";
}

std::string VESKDevice::fetchDeviceSN() {
  const std::string fallback = FallbackSerial(GetProductID());
  if (getConnectionStatus() == kStatusUnknown) {
    QLOG_DEBUG("Device connection state is 255");
    // Only this product stops here and keeps its stored serial, possibly empty; others are still
    // queried despite the unknown status.
    if (ProductID_ == kKQ20ReceiverPid) {
      QLOG_DEBUG("Device is KQ20 wireless, return serial number");
      return CurrentSerialNumber();
    }
  }
  QLOG_DEBUG("Fetch Device sn start");
  if (std::string sn = querySerialNumber(2); !sn.empty()) {
    QLOG_DEBUG("Fetch Device ssn: %s", sn.c_str());
    return sn;
  }
  if (std::string sn = querySerialNumber(1); !sn.empty()) {
    QLOG_DEBUG("Fetch Device isn: %s", sn.c_str());
    return sn;
  }
  QLOG_DEBUG("Fetch Device sn failed, return %s", fallback.c_str());
  return fallback;
}

}  // namespace qyx::service
