/*
 * Turns display commands into reports and sends them, either as one short report or as a whole
 * picture or banner upload. An upload looks up the product's model and connection, renders the
 * source to bytes, slices them into numbered data reports, and sends start, data and end reports
 * under one hold of the library lock. UploadKind picks a row of kForms, which fixes the opcodes,
 * number width, payload size and whether reports go in batches. Slicing and batch resending rely
 * on the same countdown numbering, so they must change together.
 */
#include "keyboard/oled_upload.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "keyboard/oled_commands.h"
#include "oled/banner.h"
#include "oled/encoder.h"
#include "qyx/catalogue.h"
#include "qyx/logger.h"
#include "qyx/percent_encoding.h"
#include "utils/command_sender.h"
#include "utils/text.h"

namespace vesk::keyboard {
namespace {

// The answer of a handler that succeeded; a failure is nullopt instead.
const std::string kTrue = "true";
constexpr size_t kBatchSize = 20;
constexpr int kMaxTries = 3;

// How each upload lays out its reports.
struct UploadForm {
  OledCommand start;
  OledCommand data;
  OledCommand end;
  size_t number_bytes;  // width of the report number, from byte 2
  size_t data_bytes;    // data bytes a wired report; one fewer when wireless
  bool even_count;
  bool batches;  // colour uploads go in batches, grey ones report by report
};

// The kind's numeric value is the row index, so rows must stay in UploadKind order. Opcodes,
// number and data add up to 64 bytes in each row: 2 + 2 + 60, or 2 + 4 + 58 for the colour
// picture, whose wider number costs two data bytes.
const UploadForm& Form(UploadKind kind) {
  static constexpr std::array<UploadForm, 4> kForms{{
      {OledCommand::PictureStart, OledCommand::PictureData, OledCommand::PictureEnd, 2, 60, false, false},
      {OledCommand::PictureStart, OledCommand::PictureData, OledCommand::PictureEnd, 4, 58, false, true},
      {OledCommand::BannerStart, OledCommand::BannerData, OledCommand::BannerEnd, 2, 60, true, false},
      {OledCommand::BannerStart, OledCommand::BannerData, OledCommand::BannerEnd, 2, 60, false, true},
  }};
  return kForms[static_cast<size_t>(kind)];
}

// Wireless reports carry 59 bytes instead of 60, or 57 instead of 58. The slicing and the stream
// limit both use this, so the limit matches what is sent.
size_t DataBytes(const UploadForm& form, bool wireless) {
  return form.data_bytes - (wireless ? 1 : 0);
}

// The most data reports one upload sends: as many as the 16-bit numbers of the grey picture and
// the banners hold. The colour picture's 32-bit numbers would let one picture hold the library
// lock for hours (the device takes about 150 reports a second).
constexpr uint64_t kMaxUploadReports = 0xFFFF;

// Pictures are sent at their own size (nothing scales them), so each display takes pictures up
// to its own size: 208 x 64 grey, 136 x 97 colour, as its banners' display widths and heights.
struct PictureDisplay {
  UploadKind kind;
  int width;
  int height;
  uint64_t (*frame_block_bytes)(uint64_t width, uint64_t height);
};
constexpr std::array<PictureDisplay, 2> kPictureDisplays{{
    {UploadKind::GreyPicture, 208, 64, oled::GreyFrameBlockBytes},
    {UploadKind::RGBPicture, 136, 97, oled::RGBFrameBlockBytes},
}};


// Keeps the lowest eight bits: 300 becomes 44. The request fields passed through here have
// FieldsFit rows under keys 102 and 110.
uint8_t Low8(int64_t v) { return static_cast<uint8_t>(v & 0xFF); }

// A command's report: its two opcode bytes, then the given bytes from byte 2.
Bytes CommandReport(OledCommand command, std::initializer_list<uint8_t> rest = {}) {
  // The copy has no length check, so rest must fit in the report behind the two opcode bytes.
  Bytes report = utils::MakeReport({Opcodes(command).opcode, Opcodes(command).sub});
  std::copy(rest.begin(), rest.end(), report.begin() + 2);
  return report;
}

Bytes OneValue(OledCommand command, int64_t value) {
  return utils::OneValueReport(Opcodes(command).opcode, Opcodes(command).sub, value);
}

// Lowest byte first: 300 (0x012C) in two bytes becomes 2C 01. Higher bits are dropped silently, so
// the range must be settled earlier; MakeDataReports does that for report numbers and counts.
void PutLE(Bytes& report, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) report[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads back what PutLE wrote. Each byte is widened to 64 bits before the shift, since the fourth
// byte of a 32-bit number moved up by 24 could overflow an int.
uint64_t GetLE(const Bytes& report, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{report[at + i]} << (8 * i);
  return v;
}

// For log lines: the number's bytes from byte 2 on, not the decoded value.
std::string NumberText(const Bytes& report, size_t width) {
  return utils::bytesToString(Bytes(report.begin() + 2, report.begin() + 2 + static_cast<ptrdiff_t>(width)));
}

// Takes the library lock for this one report, so it must not be called while Upload holds it: a
// std::mutex cannot be locked twice by one thread.
std::optional<std::string> SendOne(const std::string& pid, const std::string& sn, Bytes report) {
  if (!utils::sendCommandWithBlockLock(utils::MakeSendStep(pid, sn, std::move(report)))) {
    return std::nullopt;
  }
  return kTrue;
}

struct Target {
  std::string model;
  bool wireless = false;
};

// Both catalogue entries must exist. A product with a model but no connection type counts as
// unknown, because the payload size depends on the connection.
std::optional<Target> LookUp(const std::string& pid) {
  auto model = qyx::catalogue::DeviceModelListByStrPid().Get(pid);
  auto connection = qyx::catalogue::DeviceConnectionTypeByStrPid().Get(pid);
  if (!model.found || !connection.found) return std::nullopt;
  return Target{model.value, connection.value == qyx::catalogue::kConnectionWireless};
}

// Each report by itself, up to three tries each.
bool SendEachReport(const std::string& pid, const std::string& sn,
                    const std::vector<Bytes>& reports) {
  for (const Bytes& report : reports) {
    // The count starts afresh for each report; the third failure of one report ends the upload and
    // leaves the rest unsent.
    int tries = 0;
    while (!utils::sendCommandWithoutLock(pid, sn, report)) {
      ++tries;
      QLOG_ERROR("sendCommandWithoutLock failed, retry count: %d", tries);
      if (tries == kMaxTries) return false;
    }
  }
  return true;
}

// The whole upload under the library lock: start report, data reports, end report.
std::optional<std::string> Upload(UploadKind kind, const std::string& pid, const std::string& sn,
                                  const Bytes& start, const std::vector<Bytes>& reports) {
  const UploadForm& form = Form(kind);
  // Held from start to end so that no other command of this library lands between the numbered
  // reports, which is why the senders without a lock are used below. A data failure returns before
  // the end report is sent.
  std::lock_guard<std::mutex> hold(utils::sendCommandLock());
  if (!utils::sendCommandWithoutLock(pid, sn, start)) return std::nullopt;
  const bool sent = form.batches ? SendBatches(kind, pid, sn, reports)
                                   : SendEachReport(pid, sn, reports);
  if (!sent) return std::nullopt;
  if (!utils::sendCommandWithoutLock(pid, sn, CommandReport(form.end))) {
    return std::nullopt;
  }
  return kTrue;
}

std::optional<std::vector<Bytes>> DataReports(UploadKind kind, const Bytes& data, bool wireless) {
  auto reports = MakeDataReports(kind, data, wireless);
  if (!reports.ok()) {
    QLOG_ERROR("%s", reports.error().c_str());
    return std::nullopt;
  }
  return std::move(reports.value());
}

std::optional<std::string> setOledCustomGreyImage(const std::string& pid, const std::string& sn,
                                                  const std::string& path, bool wireless) {
  auto stream = oled::MakeGreyImageByPath(path, PictureUploadLimits(UploadKind::GreyPicture, wireless));
  if (!stream.ok()) {
    QLOG_DEBUG("MakeGreyImageByPath Error: %s", stream.error().c_str());
    return std::nullopt;
  }
  // No bytes would mean no data reports, so an empty stream stops here, before the device sees a
  // start report.
  if (stream->empty()) {
    QLOG_DEBUG("Image data is nil");
    return std::nullopt;
  }
  auto reports = DataReports(UploadKind::GreyPicture, *stream, wireless);
  if (!reports) return std::nullopt;
  Bytes start = CommandReport(OledCommand::PictureStart);
  // The report count goes in bytes 4-5: a stream of 150 bytes on a wired display gives 3.
  PutLE(start, 4, reports->size(), 2);
  return Upload(UploadKind::GreyPicture, pid, sn, start, *reports);
}

std::optional<std::string> setOledCustomRGBImage(const std::string& pid, const std::string& sn,
                                                 const std::string& path, bool wireless) {
  auto stream = oled::MakeRGBImageByPath(path, PictureUploadLimits(UploadKind::RGBPicture, wireless));
  if (!stream.ok()) {
    QLOG_DEBUG("MakeRGBImageByPath Error: %s", stream.error().c_str());
    return std::nullopt;
  }
  if (stream->empty()) {
    QLOG_DEBUG("Image data is nil");
    return std::nullopt;
  }
  auto reports = DataReports(UploadKind::RGBPicture, *stream, wireless);
  if (!reports) return std::nullopt;
  Bytes start = CommandReport(OledCommand::PictureStart);
  // Same place as in the grey picture but four bytes wide, matching this upload's 32-bit report
  // numbers.
  PutLE(start, 4, reports->size(), 4);
  return Upload(UploadKind::RGBPicture, pid, sn, start, *reports);
}

// Puts banner_index at byte 4 and direction at 5, then width at 6, height at 8 and count at 10,
// two bytes each. The count must be the final one from MakeDataReports, with a padding report
// included.
Bytes BannerStart(const Function& f, int32_t width, int32_t height, size_t count) {
  Bytes start = CommandReport(OledCommand::BannerStart, {0, 0, Low8(f.banner_index), Low8(f.direction)});
  PutLE(start, 6, static_cast<uint32_t>(width), 2);
  PutLE(start, 8, static_cast<uint32_t>(height), 2);
  PutLE(start, 10, count, 2);
  return start;
}

std::optional<std::string> setOledCustomGreyBanner(const std::string& pid, const std::string& sn,
                                                   const oled::BannerText& text,
                                                   const Function& f, bool wireless) {
  const oled::BannerPixels banner = oled::MakeGreyBanner(text);
  QLOG_DEBUG("imageData length: %d", static_cast<int>(banner.pixels.size()));
  QLOG_DEBUG("width: %d, height: %d", banner.width, banner.height);
  auto reports = DataReports(UploadKind::GreyBanner, banner.pixels, wireless);
  if (!reports) return std::nullopt;
  QLOG_DEBUG("packetCount: %d", static_cast<int>(reports->size()));
  return Upload(UploadKind::GreyBanner, pid, sn,
                BannerStart(f, banner.width, banner.height, reports->size()), *reports);
}

std::optional<std::string> setOledCustomRGBBanner(const std::string& pid, const std::string& sn,
                                                  const oled::BannerText& text, const Function& f,
                                                  bool wireless) {
  const oled::RGBBanner banner = oled::MakeRGBBanner(text);
  QLOG_DEBUG("imageData length: %d", static_cast<int>(banner.words.size()));
  QLOG_DEBUG("width: %d, height: %d", banner.width, banner.height);
  QLOG_DEBUG("frame: %d", banner.pages);
  auto reports = DataReports(UploadKind::RGBBanner, banner.words, wireless);
  if (!reports) return std::nullopt;
  Bytes start = BannerStart(f, banner.width, banner.height, reports->size());
  // Byte 12 comes right after the count, which BannerStart ends at byte 11.
  start[12] = Low8(banner.pages);
  return Upload(UploadKind::RGBBanner, pid, sn, start, *reports);
}

}  // namespace

// A banner kind matches no row and gets the default limits. The stream limit is the report budget
// times the payload: 65535 * 60 = 3932100 bytes for a wired grey picture, 65535 * 59 = 3866565 for
// a wireless one.
oled::PictureLimits PictureUploadLimits(UploadKind kind, bool wireless) {
  oled::PictureLimits limits;
  for (const PictureDisplay& display : kPictureDisplays) {
    if (display.kind != kind) continue;
    limits.max_width = display.width;
    limits.max_height = display.height;
    limits.frame_block_bytes = display.frame_block_bytes;
    limits.max_stream_bytes = kMaxUploadReports * DataBytes(Form(kind), wireless);
  }
  return limits;
}

qyx::Result<std::vector<Bytes>> MakeDataReports(UploadKind kind, const Bytes& data,
                                                bool wireless) {
  const UploadForm& form = Form(kind);
  const size_t per = DataBytes(form, wireless);
  // Rounds up: 150 bytes at 60 a report give (150 + 59) / 60 = 3. Empty data gives 0 and an empty
  // list.
  size_t count = (data.size() + per - 1) / per;
  // For a grey banner those three reports become four, numbered 3 down to 0.
  if (form.even_count && count % 2 == 1) ++count;
  // The start report carries the count in a field as wide as the report number, so the count
  // itself must fit, not just the highest number, count - 1.
  const uint64_t max_count = form.number_bytes == 2 ? 0xFFFF : 0xFFFFFFFF;
  if (count > max_count) {
    return qyx::Error{"Upload of " + std::to_string(data.size()) + " bytes needs " +
                      std::to_string(count) + " reports, more than the report numbers hold"};
  }
  const size_t offset = 2 + form.number_bytes;
  std::vector<Bytes> reports;
  reports.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Bytes report = CommandReport(form.data);
    // Numbers run down: of three reports the first gets 2 and the last 0. SendBatches uses this to
    // turn a number back into a position.
    PutLE(report, 2, count - 1 - i, form.number_bytes);
    // Both ends are clamped to the data size. With 150 bytes, the report at i = 2 copies bytes
    // 120-149 and a padding report at i = 3 copies nothing.
    const size_t begin = std::min(data.size(), i * per);
    const size_t end = std::min(data.size(), begin + per);
    std::copy(data.begin() + static_cast<ptrdiff_t>(begin),
              data.begin() + static_cast<ptrdiff_t>(end),
              report.begin() + static_cast<ptrdiff_t>(offset));
    reports.push_back(std::move(report));
  }
  return reports;
}

// Gives up when a batch has had three tries without progress. With 45 reports the batches hold
// positions 0-19, 20-39 and 40-44, which carry the numbers 44-25, 24-5 and 4-0.
bool SendBatches(UploadKind kind, const std::string& pid, const std::string& sn,
                 const std::vector<Bytes>& reports) {
  const UploadForm& form = Form(kind);
  const size_t width = form.number_bytes;
  for (size_t first = 0; first < reports.size(); first += kBatchSize) {
    const size_t last = std::min(reports.size(), first + kBatchSize);
    // begin moves forward on a partial resend while last stays put, so a resend shrinks the batch
    // and does not reach into the next one.
    size_t begin = first;
    int tries = 0;
    for (;;) {
      if (tries == kMaxTries) return false;
      const std::vector<Bytes> batch(reports.begin() + static_cast<ptrdiff_t>(begin),
                                     reports.begin() + static_cast<ptrdiff_t>(last));
      const std::string start_text = NumberText(batch.front(), width);
      if (kind == UploadKind::RGBBanner) {
        QLOG_DEBUG("Write RGB Banner, Start at index: %s", start_text.c_str());
      } else {
        QLOG_DEBUG("Write RGB Image, Start at index: %s", start_text.c_str());
      }
      auto reply = utils::sendMultipleCommandsWithoutLock(pid, sn, batch);
      ++tries;
      const OledCommandRow& data = Opcodes(form.data);
      // A missing reply, or one that does not open with the data command's opcodes, says nothing
      // about progress, so the same span goes out again.
      if (!reply || (*reply)[0] != data.opcode || (*reply)[1] != data.sub) {
        QLOG_ERROR("sendMultipleCommandsWithoutLock failed, retry count: %d", tries);
        continue;
      }
      if ((*reply)[6] != 0xFF && (*reply)[7] != 0xAA) break;
      // As numbers count down, s is the highest number in the span and end_number the lowest. A
      // resend can start at e when it is below s and not below end_number.
      const uint64_t e = GetLE(*reply, 2, width);
      const uint64_t s = GetLE(batch.front(), 2, width);
      const uint64_t end_number = GetLE(batch.back(), 2, width);
      const std::string e_text = NumberText(*reply, width);
      // The reply names the first report of the span: nothing was gained, so the try counts
      // towards the limit.
      if (e == s) {
        QLOG_ERROR("Send cmd failed, reportIndex: %s, retry count: %d", e_text.c_str(), tries);
        continue;
      }
      // A higher number lies before this span, and begin is not moved back, so the same span is
      // sent again.
      if (e > s) {
        QLOG_ERROR("Send cmd failed, reportIndex bigger than startIndex, reportIndex: %s, retry count: %d",
                   e_text.c_str(), tries);
        continue;
      }
      if (batch.size() == 1) break;
      if (e < end_number) {
        // A report of a later batch was never sent: resending from it would skip data.
        QLOG_ERROR("Send cmd failed, reportIndex below the batch's last index, reportIndex: %s, retry count: %d",
                   e_text.c_str(), tries);
        continue;
      }
      // A distance in numbers equals a distance in positions: with s = 44 and e = 30, begin moves
      // from 0 to 14, the report numbered 30. Since e is below s, each move gains at least one
      // report, so clearing tries below cannot make the loop endless.
      begin += static_cast<size_t>(s - e);
      QLOG_ERROR("Send cmd failed, switch to reportIndex: %s, reset retryCount", e_text.c_str());
      tries = 0;
    }
  }
  return true;
}

std::optional<std::string> funcSetOledAnimation(const std::string& pid, const std::string& sn,
                                                const Function& f) {
  // The one handler here that checks its own key; under another key it sends nothing.
  if (f.key != "100") return std::nullopt;
  return SendOne(pid, sn, OneValue(OledCommand::SelectAnimation, f.preload_animation));
}

std::optional<std::string> funcSetOledBrightness(const std::string& pid, const std::string& sn,
                                                 const Function& f) {
  return SendOne(pid, sn, OneValue(OledCommand::Brightness, f.brightness));
}

std::optional<std::string> funcSetOledOpenStatus(const std::string& pid, const std::string& sn,
                                                 const Function& f) {
  return SendOne(pid, sn, OneValue(OledCommand::DisplaySwitch, f.switch_));
}

// Answers success without sending a report.
std::optional<std::string> funcSetOledNotification(const std::string&, const std::string&,
                                                   const Function&) {
  return kTrue;
}

std::optional<std::string> funcSetAMOledSwitch(const std::string& pid, const std::string& sn,
                                               const Function& f) {
  // Two values are needed, the index in byte 4 and the switch in byte 5, so OneValue does not
  // serve here.
  return SendOne(pid, sn, CommandReport(OledCommand::AMOLEDSwitch, {0, 0, Low8(f.amoled_index), Low8(f.switch_)}));
}

std::optional<std::string> funcSetAMOledMode(const std::string& pid, const std::string& sn,
                                             const Function& f) {
  return SendOne(pid, sn, OneValue(OledCommand::AMOLEDMode, f.amoled_index));
}

std::optional<std::string> funcSetKPMSwitch(const std::string& pid, const std::string& sn,
                                            const Function& f) {
  return SendOne(pid, sn, OneValue(OledCommand::KPMSwitch, f.kpm_switch));
}

std::optional<std::string> funcSetOledCustomImage(const std::string& pid, const std::string& sn,
                                                  const Function& f) {
  // With the picture already uploaded, the end report alone is sent. This comes before the lookup,
  // so it does not depend on the catalogue knowing the product.
  if (f.uploaded == 1) {
    QLOG_DEBUG("funcSetOledCustomImage using uploaded image");
    return SendOne(pid, sn, CommandReport(OledCommand::PictureEnd));
  }
  auto target = LookUp(pid);
  if (!target) {
    QLOG_ERROR("funcSetOledCustomImage Device not found: %s", pid.c_str());
    return std::nullopt;
  }
  // The model decides between the grey and the colour format; a further model needs a branch here
  // and in funcSetOledCustomBanner.
  if (target->model == "DEVICE_KQ20") {
    return setOledCustomGreyImage(pid, sn, f.custom_animation_path, target->wireless);
  }
  if (target->model == "DEVICE_KQ30") {
    return setOledCustomRGBImage(pid, sn, f.custom_animation_path, target->wireless);
  }
  QLOG_ERROR("funcSetOledCustomImage DeviceModel not found: %s, %s", pid.c_str(),
             target->model.c_str());
  return std::nullopt;
}

std::optional<std::string> funcSetOledCustomBanner(const std::string& pid, const std::string& sn,
                                                   const Function& f) {
  // The text arrives percent-encoded and is decoded first, so a malformed escape fails before the
  // device is looked up.
  auto text = qyx::PathUnescape(f.font_content);
  if (!text.ok()) {
    QLOG_DEBUG("FontContent pathUnescape Error: %s", text.error().c_str());
    return std::nullopt;
  }
  auto target = LookUp(pid);
  if (!target) {
    QLOG_ERROR("funcSetOledCustomBanner Device not found: %s", pid.c_str());
    return std::nullopt;
  }
  oled::BannerText banner;
  banner.model = target->model;
  banner.font_name = f.font_name;
  banner.font_size = static_cast<int32_t>(f.font_size);
  banner.text = std::move(*text);
  // font_style names one style at a time: 2 sets italic alone, and a value other than 1, 2, 4 or 8
  // leaves the four flags off.
  banner.bold = f.font_style == 1;
  banner.italic = f.font_style == 2;
  banner.underline = f.font_style == 4;
  banner.strikethrough = f.font_style == 8;
  banner.wide = f.direction == 1;
  // 255 is the one index that clears slot; it still goes out as byte 4 of the start report.
  banner.slot = f.banner_index != 255;
  if (target->model == "DEVICE_KQ20") {
    return setOledCustomGreyBanner(pid, sn, banner, f, target->wireless);
  }
  if (target->model == "DEVICE_KQ30") {
    return setOledCustomRGBBanner(pid, sn, banner, f, target->wireless);
  }
  return std::nullopt;
}

}  // namespace vesk::keyboard
