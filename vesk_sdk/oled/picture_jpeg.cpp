// JPEG: the whole picture through libjpeg (RGB or CMYK), and the size from the first frame header.
#include <csetjmp>
#include <cstdio>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "oled/picture_internal.h"

namespace vesk::oled::internal {
namespace {

using Bytes = std::vector<uint8_t>;

struct JpegErrors {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegFail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings (level -1) mean corrupt or truncated data: treated as errors, as a picture the
// decoder had to patch up is not the user's picture.
void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegFail(cinfo);
}

// Progressive files can carry any number of scans; each one costs a pass over the picture.
constexpr int kMaxJpegScans = 500;

void JpegProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxJpegScans) {
      auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
      std::snprintf(errors->message, sizeof errors->message, "more than %d scans",
                    kMaxJpegScans);
      std::longjmp(errors->jump, 1);
    }
  }
}

struct JpegResult {
  uint32_t width = 0, height = 0;
  int components = 3;  // 3: RGB, 4: CMYK
  bool adobe = false;
};

// libjpeg reports errors by longjmp to the setjmp below: no object with a destructor lives in
// this frame; the sample buffer belongs to the caller.
bool ReadJpeg(jpeg_decompress_struct* cinfo, JpegErrors* errors, std::span<const uint8_t> file,
              const PictureLimits* limits, Bytes* samples, JpegResult* result) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(cinfo);
  jpeg_progress_mgr progress{};
  progress.progress_monitor = JpegProgress;
  cinfo->progress = &progress;
  jpeg_mem_src(cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(cinfo, TRUE);
  if (Exceeds(cinfo->image_width, cinfo->image_height, *limits)) {
    std::snprintf(errors->message, sizeof errors->message, "%s",
                  TooLarge(cinfo->image_width, cinfo->image_height, *limits).c_str());
    return false;
  }
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(cinfo);
  const size_t row = size_t{cinfo->output_width} * static_cast<size_t>(cinfo->output_components);
  samples->assign(row * cinfo->output_height, 0);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW target = samples->data() + row * cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &target, 1);
  }
  jpeg_finish_decompress(cinfo);
  result->width = cinfo->output_width;
  result->height = cinfo->output_height;
  result->components = cinfo->output_components;
  result->adobe = cinfo->saw_Adobe_marker;
  cinfo->progress = nullptr;
  return true;
}

}  // namespace

qyx::Result<Picture> DecodeJpeg(std::span<const uint8_t> file, const PictureLimits& limits) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = JpegFail;
  errors.pub.emit_message = JpegMessage;
  Bytes samples;
  JpegResult result;
  const bool ok = ReadJpeg(&cinfo, &errors, file, &limits, &samples, &result);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return qyx::Error{std::string("jpeg: ") + errors.message};

  Picture picture;
  picture.width = static_cast<int>(result.width);
  picture.height = static_cast<int>(result.height);
  const size_t count = size_t{result.width} * result.height;
  picture.pixels.resize(count);
  for (size_t i = 0; i < count; ++i) {
    if (result.components == 4) {
      // Adobe files store CMYK inverted (255 = no ink).
      const uint8_t* p = &samples[i * 4];
      auto ink = [&](uint8_t v) { return result.adobe ? uint32_t{v} * 257 : 0xFFFFu - v * 257u; };
      const uint32_t w = ink(p[3]);
      picture.pixels[i] = {Weigh(ink(p[0]), w), Weigh(ink(p[1]), w), Weigh(ink(p[2]), w), 0xFFFF};
    } else {
      const uint8_t* p = &samples[i * 3];
      picture.pixels[i] = FromStraight8(p[0], p[1], p[2], 0xFF);
    }
  }
  return picture;
}

// Marker segments from SOI up to the first frame header (SOF0-SOF15 but DHT, JPG and DAC).
qyx::Result<PictureHeader> JpegHeader(std::span<const uint8_t> file) {
  const qyx::Error truncated{"jpeg: truncated header"};
  size_t pos = 2;
  for (;;) {
    if (pos >= file.size()) return truncated;
    if (file[pos] != 0xFF) return qyx::Error{"jpeg: no marker where one is due"};
    while (pos < file.size() && file[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= file.size()) return truncated;
    const uint8_t marker = file[pos++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no segment
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) {
      return qyx::Error{"jpeg: no frame header before the image data"};
    }
    if (file.size() - pos < 2) return truncated;
    const size_t length = Big16(file, pos);
    if (length < 2) return qyx::Error{"jpeg: invalid segment length"};
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC;
    if (frame) {
      // Length, precision, height, width.
      if (length < 7 || file.size() - pos < 7) return truncated;
      PictureHeader header;
      header.format = PictureHeader::Format::Jpeg;
      header.height = Big16(file, pos + 3);
      header.width = Big16(file, pos + 5);
      if (header.width == 0 || header.height == 0) return qyx::Error{"jpeg: picture without pixels"};
      return header;
    }
    if (file.size() - pos < length) return truncated;
    pos += length;
  }
}

}  // namespace vesk::oled::internal
