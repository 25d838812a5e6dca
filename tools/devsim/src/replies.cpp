#include "replies.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace devsim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kReceiverReportId = 1;  // the receiver's own report id (its two queries)

Bytes Frame(const ReportFraming& framing) {
  return Bytes(static_cast<size_t>(framing.report_size + (framing.numbered ? 1 : 0)), 0);
}

void PutText(Bytes& frame, size_t at, size_t width, const std::string& text) {
  for (size_t i = 0; i < width && i < text.size() && at + i < frame.size(); ++i) {
    frame[at + i] = static_cast<uint8_t>(text[i]);
  }
}

using Answer = void (*)(const DeviceSpec&, const Bytes& cmd, Bytes& frame);

// The queries every device answers; anything else gets its first two bytes echoed.
struct DefaultAnswer {
  uint8_t b0;
  uint8_t b1;
  Answer fill;
};

constexpr DefaultAnswer kDefaultAnswers[] = {
    {0x12, 0x03, [](const DeviceSpec& s, const Bytes&, Bytes& f) { f[4] = s.status; }},
    {0x12, 0x12,
     [](const DeviceSpec& s, const Bytes& c, Bytes& f) {
       f[2] = c.size() > 2 ? c[2] : 0;
       PutText(f, 4, 12, s.serial);
     }},
    {0x12, 0x14,
     [](const DeviceSpec& s, const Bytes& c, Bytes& f) {
       f[2] = c.size() > 2 ? c[2] : 0;
       PutText(f, 4, 12, s.serial);
     }},
    {0x7D, 0x20,
     [](const DeviceSpec& s, const Bytes& c, Bytes& f) {
       f[2] = c.size() > 2 ? c[2] : 0;
       f[4] = s.booster ? 1 : 2;
     }},
    {0x01, 0xA1, [](const DeviceSpec& s, const Bytes&, Bytes& f) { PutText(f, 5, 12, s.serial); }},
    // The pairing list from byte 3: count, then per slot product id (LE), control and event id.
    {0x01, 0xA0,
     [](const DeviceSpec& s, const Bytes&, Bytes& f) {
       const size_t n = std::min<size_t>(s.paired.size(), 2);
       f[3] = static_cast<uint8_t>(n);
       for (size_t i = 0; i < n; ++i) {
         const PairedDeviceSetup& p = s.paired[i];
         f[5 + i * 4] = static_cast<uint8_t>(p.product_id & 0xFF);
         f[6 + i * 4] = static_cast<uint8_t>(p.product_id >> 8);
         f[7 + i * 4] = p.control_report_id;
         f[8 + i * 4] = p.event_report_id;
       }
     }},
};

// The answer of a device with `layout` to `cmd`, `size` bytes long.
Bytes AnswerOf(const DeviceSpec& layout, const Bytes& cmd, size_t size) {
  // Filled at full width, then cut to the report length.
  Bytes frame(std::max<size_t>(size, 17), 0);
  for (size_t i = 0; i < 2 && i < cmd.size(); ++i) frame[i] = cmd[i];
  if (cmd.size() >= 2) {
    for (const auto& a : kDefaultAnswers) {
      if (a.b0 == cmd[0] && a.b1 == cmd[1]) {
        a.fill(layout, cmd, frame);
        break;
      }
    }
  }
  frame.resize(size);
  return frame;
}

bool IsReceiverControl(const ReportFraming& framing, const DeviceSpec& layout) {
  return framing.numbered && !layout.paired.empty();
}

// A receiver's control interface: report id 1 is the receiver itself (01 A0 pairing list, 01 A1
// serial); a paired device's control report id frames a command to that device. The reply
// carries the command's report id first. A report id nobody owns is not answered (empty).
Bytes ReceiverReply(const ReportFraming& framing, const DeviceSpec& layout, const Bytes& written) {
  const size_t size = Frame(framing).size();
  if (written.empty()) return {};
  if (written[0] == kReceiverReportId) return AnswerOf(layout, written, size);
  for (const auto& p : layout.paired) {
    if (p.control_report_id != written[0]) continue;
    DeviceSpec device;
    device.product_id = p.product_id;
    device.serial = p.serial;
    device.status = p.status;
    device.booster = p.booster;
    Bytes frame{written[0]};
    const Bytes answer = AnswerOf(device, Bytes(written.begin() + 1, written.end()), size - 1);
    frame.insert(frame.end(), answer.begin(), answer.end());
    return frame;
  }
  return {};
}

}  // namespace

Bytes DefaultReply(const ReportFraming& framing, const DeviceSpec& layout, const Bytes& written) {
  if (IsReceiverControl(framing, layout)) return ReceiverReply(framing, layout, written);
  // On a node without numbered reports hidraw strips a leading report id 0 before the device
  // sees the command.
  Bytes cmd = written;
  if (!framing.numbered && !cmd.empty() && cmd[0] == 0) cmd.erase(cmd.begin());
  return AnswerOf(layout, cmd, Frame(framing).size());
}

Bytes BusyReply(const ReportFraming& framing, const DeviceSpec& layout, const Bytes& written) {
  Bytes frame = Frame(framing);
  const size_t at = IsReceiverControl(framing, layout) && !written.empty() && frame.size() >= 3 ? 1 : 0;
  if (at == 1) frame[0] = written[0];
  frame[at] = 0xFF;
  frame[at + 1] = 0xAA;
  return frame;
}

}  // namespace devsim
