#include "oled/picture.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace vesk::oled {
namespace {

using Bytes = std::vector<uint8_t>;

uint16_t Weigh(uint32_t component, uint32_t alpha) {
  return static_cast<uint16_t>(component * alpha / 0xFFFF);
}

std::string TooLarge(uint64_t w, uint64_t h, const PictureLimits& limits) {
  return "picture of " + std::to_string(w) + "x" + std::to_string(h) +
         " pixels is larger than " + std::to_string(limits.max_width) + "x" +
         std::to_string(limits.max_height);
}

bool Exceeds(uint64_t w, uint64_t h, const PictureLimits& limits) {
  return w > static_cast<uint64_t>(std::max(limits.max_width, 0)) ||
         h > static_cast<uint64_t>(std::max(limits.max_height, 0));
}

// ---- PNG ----------------------------------------------------------------------------------

struct PngInput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  char error[160] = {};
  const PictureLimits* limits = nullptr;
};

void PngReadData(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (n > in->size - in->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}

void PngFail(png_structp png, png_const_charp message) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(in->error, sizeof in->error, "png: %s", message);
  png_longjmp(png, 1);
}

void PngWarn(png_structp, png_const_charp) {}

// RGBA samples of one row (8 or 16 bits, big-endian) to weighted components.
void ConvertPngRow(const uint8_t* row, int depth, uint32_t width, Rgba16* out) {
  for (uint32_t x = 0; x < width; ++x) {
    if (depth == 16) {
      const uint8_t* p = row + size_t{x} * 8;
      auto at = [p](int k) { return static_cast<uint16_t>(p[2 * k] << 8 | p[2 * k + 1]); };
      out[x] = FromStraight16(at(0), at(1), at(2), at(3));
    } else {
      const uint8_t* p = row + size_t{x} * 4;
      out[x] = FromStraight8(p[0], p[1], p[2], p[3]);
    }
  }
}

// Reads the whole picture. libpng reports errors by longjmp to the setjmp below, so no object
// with a destructor lives in this frame; the buffers belong to the caller.
bool ReadPng(png_structp png, png_infop info, PngInput* in, Bytes* rows, Picture* picture) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, in, PngReadData);
  png_read_info(png, info);
  const uint32_t width = png_get_image_width(png, info);
  const uint32_t height = png_get_image_height(png, info);
  if (Exceeds(width, height, *in->limits)) {
    std::snprintf(in->error, sizeof in->error, "%s", TooLarge(width, height, *in->limits).c_str());
    return false;
  }
  const int color_type = png_get_color_type(png, info);
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  if (!(color_type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (png_get_channels(png, info) != 4 || row_bytes != size_t{width} * 4 * (depth / 8)) {
    std::snprintf(in->error, sizeof in->error, "png: unexpected row layout");
    return false;
  }
  picture->width = static_cast<int>(width);
  picture->height = static_cast<int>(height);
  picture->pixels.resize(size_t{width} * height);
  if (passes == 1) {
    // Row by row: one row of samples at a time.
    rows->assign(row_bytes, 0);
    for (uint32_t y = 0; y < height; ++y) {
      png_read_row(png, rows->data(), nullptr);
      ConvertPngRow(rows->data(), depth, width, picture->pixels.data() + size_t{y} * width);
    }
  } else {
    // Interlaced: every pass adds to the whole picture.
    rows->assign(row_bytes * height, 0);
    for (int pass = 0; pass < passes; ++pass) {
      for (uint32_t y = 0; y < height; ++y) png_read_row(png, rows->data() + row_bytes * y, nullptr);
    }
    for (uint32_t y = 0; y < height; ++y) {
      ConvertPngRow(rows->data() + row_bytes * y, depth, width,
                    picture->pixels.data() + size_t{y} * width);
    }
  }
  png_read_end(png, nullptr);
  return true;
}

qyx::Result<Picture> DecodePng(std::span<const uint8_t> file, const PictureLimits& limits) {
  PngInput in;
  in.data = file.data();
  in.size = file.size();
  in.limits = &limits;
  struct ReadStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStruct() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
  } read;
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, PngFail, PngWarn);
  if (!read.png) return qyx::Error{"png: out of memory"};
  read.info = png_create_info_struct(read.png);
  Bytes rows;
  Picture picture;
  const bool ok = read.info && ReadPng(read.png, read.info, &in, &rows, &picture);
  if (!ok) return qyx::Error{in.error[0] ? in.error : "png: invalid picture"};
  return picture;
}

// ---- JPEG ---------------------------------------------------------------------------------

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

// ---- GIF ----------------------------------------------------------------------------------

struct GifInput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

int GifReadData(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const size_t take = std::min(static_cast<size_t>(std::max(n, 0)), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

qyx::Error GifError(const char* what, int code) {
  const char* text = GifErrorString(code);
  return qyx::Error{std::string("gif: ") + what + (text ? std::string(": ") + text : "")};
}

struct ControlBlock {
  int disposal = 0;
  int delay = 0;
  int transparent = -1;
};

qyx::Status ReadFrame(GifFileType* gif, const ControlBlock& control, const PictureLimits& limits,
                      GifAnimation& out) {
  if (DGifGetImageDesc(gif) != GIF_OK) return GifError("reading frame", gif->Error);
  const GifImageDesc& desc = gif->Image;
  if (out.frames.size() >= limits.max_frames) {
    return qyx::Error{"gif: more than " + std::to_string(limits.max_frames) + " frames"};
  }
  const uint64_t screen = uint64_t(out.width) * uint64_t(out.height);
  if (screen * (out.frames.size() + 1) > limits.max_composed_pixels) {
    return qyx::Error{"gif: frames cover more than " + std::to_string(limits.max_composed_pixels) +
                      " screen pixels"};
  }
  if (desc.Left < 0 || desc.Top < 0 || desc.Width < 0 || desc.Height < 0 ||
      int64_t{desc.Left} + desc.Width > out.width || int64_t{desc.Top} + desc.Height > out.height) {
    return qyx::Error{"gif: frame bounds larger than image bounds"};
  }
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return qyx::Error{"gif: no color table"};

  GifFrame frame;
  frame.left = desc.Left;
  frame.top = desc.Top;
  frame.width = desc.Width;
  frame.height = desc.Height;
  frame.disposal = control.disposal;
  frame.delay = control.delay;
  for (int i = 0; i < map->ColorCount; ++i) {
    const GifColorType& c = map->Colors[i];
    frame.palette.push_back({c.Red, c.Green, c.Blue, 0xFF});
  }
  if (control.transparent >= 0) {
    // An index past the table grows it with transparent entries, as browsers do.
    const auto t = static_cast<size_t>(control.transparent);
    if (t >= frame.palette.size()) frame.palette.resize(t + 1);
    frame.palette[t] = {};
  }
  frame.indices.assign(size_t(desc.Width) * size_t(desc.Height), 0);
  auto read_row = [&](int y) {
    return DGifGetLine(gif, frame.indices.data() + size_t(y) * size_t(desc.Width), desc.Width);
  };
  if (frame.indices.empty()) {
    // No pixels to read, but the frame's (empty) data blocks still stand in the file.
    int code_size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &code_size, &block) != GIF_OK) return GifError("reading pixels", gif->Error);
    while (block) {
      if (DGifGetCodeNext(gif, &block) != GIF_OK) return GifError("reading pixels", gif->Error);
    }
  } else {
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (read_row(y) != GIF_OK) return GifError("reading pixels", gif->Error);
        }
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (read_row(y) != GIF_OK) return GifError("reading pixels", gif->Error);
      }
    }
  }
  if (frame.palette.size() < 256) {
    for (uint8_t index : frame.indices) {
      if (index >= frame.palette.size()) return qyx::Error{"gif: invalid pixel value"};
    }
  }
  out.frames.push_back(std::move(frame));
  return {};
}

qyx::Status ReadExtension(GifFileType* gif, ControlBlock& control) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) != GIF_OK) return GifError("reading extension", gif->Error);
  if (code == GRAPHICS_EXT_FUNC_CODE && block) {
    if (block[0] != 4) return qyx::Error{"gif: invalid graphic control extension"};
    GraphicsControlBlock gcb{};
    DGifExtensionToGCB(block[0], block + 1, &gcb);
    control.disposal = gcb.DisposalMode;
    control.delay = gcb.DelayTime;
    control.transparent = gcb.TransparentColor;
  }
  while (block) {
    if (DGifGetExtensionNext(gif, &block) != GIF_OK) return GifError("reading extension", gif->Error);
  }
  return {};
}

// ---- Headers ------------------------------------------------------------------------------

uint32_t Big16(std::span<const uint8_t> b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
uint32_t Big32(std::span<const uint8_t> b, size_t at) { return Big16(b, at) << 16 | Big16(b, at + 2); }
uint32_t Little16(std::span<const uint8_t> b, size_t at) { return b[at] | uint32_t{b[at + 1]} << 8; }

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Signature, then IHDR as the first chunk: length 13, type, width, height.
qyx::Result<PictureHeader> PngHeader(std::span<const uint8_t> file) {
  if (file.size() < 24) return qyx::Error{"png: truncated header"};
  if (Big32(file, 8) != 13 || std::memcmp(file.data() + 12, "IHDR", 4) != 0) {
    return qyx::Error{"png: IHDR is not the first chunk"};
  }
  PictureHeader header;
  header.format = PictureHeader::Format::Png;
  header.width = Big32(file, 16);
  header.height = Big32(file, 20);
  if (header.width == 0 || header.height == 0) return qyx::Error{"png: picture without pixels"};
  return header;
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

// Skips data sub-blocks up to their empty terminator; false when the file ends first.
bool SkipSubBlocks(std::span<const uint8_t> file, size_t& pos) {
  for (;;) {
    if (pos >= file.size()) return false;
    const size_t n = file[pos++];
    if (n == 0) return true;
    if (file.size() - pos < n) return false;
    pos += n;
  }
}

size_t ColourTableBytes(uint8_t flags) { return (flags & 0x80) ? 3 * (size_t{2} << (flags & 7)) : 0; }

// Header and logical screen, then every block up to the trailer; frames are counted, not decoded.
qyx::Result<PictureHeader> GifHeader(std::span<const uint8_t> file) {
  const qyx::Error truncated{"gif: truncated file"};
  if (!HasGifHeader(file)) return truncated;
  PictureHeader header;
  header.format = PictureHeader::Format::Gif;
  header.width = Little16(file, 6);
  header.height = Little16(file, 8);
  header.frames = 0;
  size_t pos = 13 + ColourTableBytes(file[10]);
  for (;;) {
    if (pos >= file.size()) return truncated;
    const uint8_t type = file[pos++];
    if (type == 0x3B) break;
    if (type == 0x21) {
      if (pos >= file.size()) return truncated;
      ++pos;  // label
      if (!SkipSubBlocks(file, pos)) return truncated;
    } else if (type == 0x2C) {
      // Left, top, width, height, flags; local colour table; LZW code size; pixel data.
      if (file.size() - pos < 9) return truncated;
      const size_t table = ColourTableBytes(file[pos + 8]);
      pos += 9;
      if (file.size() - pos < table + 1) return truncated;
      pos += table + 1;
      if (!SkipSubBlocks(file, pos)) return truncated;
      ++header.frames;
    } else {
      return qyx::Error{"gif: unknown block type"};
    }
  }
  if (header.frames == 0) return qyx::Error{"gif: missing image data"};
  return header;
}

const char* FormatName(PictureHeader::Format format) {
  switch (format) {
    case PictureHeader::Format::Png: return "png";
    case PictureHeader::Format::Jpeg: return "jpeg";
    case PictureHeader::Format::Gif: return "gif";
  }
  return "image";
}

}  // namespace

Rgba16 FromStraight8(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return FromStraight16(static_cast<uint16_t>(r * 257), static_cast<uint16_t>(g * 257),
                        static_cast<uint16_t>(b * 257), static_cast<uint16_t>(a * 257));
}

Rgba16 FromStraight16(uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
  return {Weigh(r, a), Weigh(g, a), Weigh(b, a), a};
}

bool HasGifHeader(std::span<const uint8_t> file) {
  if (file.size() < 13) return false;
  if (std::memcmp(file.data(), "GIF87a", 6) != 0 && std::memcmp(file.data(), "GIF89a", 6) != 0) {
    return false;
  }
  const uint8_t flags = file[10];
  if (flags & 0x80) return file.size() >= 13 + 3 * (size_t{2} << (flags & 7));
  return true;
}

qyx::Result<PictureHeader> ReadPictureHeader(std::span<const uint8_t> file) {
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (HasGifHeader(file)) return GifHeader(file);
  if (file.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), file.begin())) {
    return PngHeader(file);
  }
  if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) {
    return JpegHeader(file);
  }
  return qyx::Error{"image: unknown format"};
}

uint64_t PictureStreamBytes(const PictureHeader& header, uint64_t block_bytes) {
  // Frame count, one delay a frame, one block a frame.
  const uint64_t per_frame = SaturatingAdd(2, block_bytes);
  return SaturatingAdd(2, SaturatingMul(header.frames, per_frame));
}

qyx::Status CheckPictureHeader(const PictureHeader& header, const PictureLimits& limits) {
  const std::string format = FormatName(header.format);
  if (Exceeds(header.width, header.height, limits)) {
    return qyx::Error{format + ": " + TooLarge(header.width, header.height, limits)};
  }
  if (header.frames > limits.max_frames) {
    return qyx::Error{format + ": more than " + std::to_string(limits.max_frames) + " frames"};
  }
  const uint64_t screen = uint64_t{header.width} * header.height;
  if (header.format == PictureHeader::Format::Gif &&
      SaturatingMul(screen, header.frames) > limits.max_composed_pixels) {
    return qyx::Error{"gif: frames cover more than " + std::to_string(limits.max_composed_pixels) +
                      " screen pixels"};
  }
  if (limits.frame_block_bytes) {
    const uint64_t bytes =
        PictureStreamBytes(header, limits.frame_block_bytes(header.width, header.height));
    if (bytes > limits.max_stream_bytes) {
      return qyx::Error{format + ": " + std::to_string(header.frames) + " frame(s) of " +
                        std::to_string(header.width) + "x" + std::to_string(header.height) +
                        " pixels make " + std::to_string(bytes) + " bytes, more than the " +
                        std::to_string(limits.max_stream_bytes) + " an upload takes"};
    }
  }
  return {};
}

qyx::Result<Picture> DecodeStill(std::span<const uint8_t> file, const PictureLimits& limits) {
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  try {
    if (file.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), file.begin())) {
      return DecodePng(file, limits);
    }
    if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) {
      return DecodeJpeg(file, limits);
    }
  } catch (const std::bad_alloc&) {
    return qyx::Error{"out of memory decoding the picture"};
  }
  return qyx::Error{"image: unknown format"};
}

qyx::Result<GifAnimation> DecodeGif(std::span<const uint8_t> file, const PictureLimits& limits) {
  GifInput in{file.data(), file.size(), 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&in, GifReadData, &error));
  if (!gif) return GifError("reading header", error);
  GifAnimation out;
  out.width = gif->SWidth;
  out.height = gif->SHeight;
  if (out.width < 0 || out.height < 0 || Exceeds(out.width, out.height, limits)) {
    return qyx::Error{"gif: " + TooLarge(std::max(out.width, 0), std::max(out.height, 0), limits)};
  }
  try {
    ControlBlock control;
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif.get(), &type) != GIF_OK) {
        return GifError("reading record", gif->Error);
      }
      if (type == TERMINATE_RECORD_TYPE) break;
      if (type == IMAGE_DESC_RECORD_TYPE) {
        if (auto st = ReadFrame(gif.get(), control, limits, out); !st.ok()) {
          return qyx::Error{st.error()};
        }
        control = {};
      } else if (type == EXTENSION_RECORD_TYPE) {
        if (auto st = ReadExtension(gif.get(), control); !st.ok()) return qyx::Error{st.error()};
      } else {
        return qyx::Error{"gif: unknown block type"};
      }
    }
  } catch (const std::bad_alloc&) {
    return qyx::Error{"gif: out of memory"};
  }
  if (out.frames.empty()) return qyx::Error{"gif: missing image data"};
  return out;
}

qyx::Result<std::vector<uint8_t>> ReadPictureFile(const std::string& path, size_t max_bytes) {
  // Non-blocking, so that opening a FIFO cannot hang; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return qyx::Error{"open " + path + ": " + std::strerror(errno)};
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return qyx::Error{"stat " + path + ": " + std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return qyx::Error{"open " + path + ": not a regular file"};
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return qyx::Error{"open " + path + ": file larger than " + std::to_string(max_bytes) + " bytes"};
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      // The file may have grown since fstat; keep reading up to the limit.
      if (bytes.size() > max_bytes) {
        return qyx::Error{"open " + path + ": file larger than " + std::to_string(max_bytes) +
                          " bytes"};
      }
      bytes.resize(std::min(max_bytes + 1, bytes.size() + 65536));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qyx::Error{"read " + path + ": " + std::strerror(errno)};
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace vesk::oled
