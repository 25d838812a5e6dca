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

std::string TooLarge(uint64_t w, uint64_t h, int max_side) {
  return "picture of " + std::to_string(w) + "x" + std::to_string(h) +
         " pixels is larger than " + std::to_string(max_side) + "x" + std::to_string(max_side);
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
  const auto max_side = static_cast<uint32_t>(in->limits->max_side);
  if (width > max_side || height > max_side) {
    std::snprintf(in->error, sizeof in->error, "%s",
                  TooLarge(width, height, in->limits->max_side).c_str());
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
  const auto max_side = static_cast<uint32_t>(limits->max_side);
  if (cinfo->image_width > max_side || cinfo->image_height > max_side) {
    std::snprintf(errors->message, sizeof errors->message, "%s",
                  TooLarge(cinfo->image_width, cinfo->image_height, limits->max_side).c_str());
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
  if (out.width < 0 || out.height < 0 || out.width > limits.max_side ||
      out.height > limits.max_side) {
    return qyx::Error{"gif: " + TooLarge(std::max(out.width, 0), std::max(out.height, 0),
                                         limits.max_side)};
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
