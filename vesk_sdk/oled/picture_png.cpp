// PNG: the whole picture through libpng, and the size from IHDR alone.
#include <png.h>

#include <cstdio>
#include <cstring>

#include "oled/picture_internal.h"

namespace vesk::oled::internal {
namespace {

using Bytes = std::vector<uint8_t>;

// Serves libpng as both its read source and its error context. The message sits in a fixed array,
// so it outlives the longjmp out of ReadPng.
struct PngInput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  char error[160] = {};
  const PictureLimits* limits = nullptr;
};

void PngReadData(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // png_error does not return, so the copy runs only when all n bytes are there.
  if (n > in->size - in->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}

// libpng requires an error handler that does not return: this keeps the message, cut to fit the
// array, and jumps back to the setjmp in ReadPng.
void PngFail(png_structp png, png_const_charp message) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(in->error, sizeof in->error, "png: %s", message);
  png_longjmp(png, 1);
}

// Warnings are ignored and decoding goes on.
void PngWarn(png_structp, png_const_charp) {}

// RGBA samples of one row (8 or 16 bits, big-endian) to weighted components.
void ConvertPngRow(const uint8_t* row, int depth, uint32_t width, Rgba16* out) {
  for (uint32_t x = 0; x < width; ++x) {
    if (depth == 16) {
      const uint8_t* p = row + size_t{x} * 8;
      // High byte first: 0x12 0x34 gives 0x1234.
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
  // Checked before the pixel and row buffers are sized from the header's numbers.
  if (Exceeds(width, height, *in->limits)) {
    std::snprintf(in->error, sizeof in->error, "%s", TooLarge(width, height, *in->limits).c_str());
    return false;
  }
  const int color_type = png_get_color_type(png, info);
  // From here to the update call the transforms bring each colour type to RGBA: palette and
  // low-depth grey are expanded, tRNS becomes alpha, grey becomes RGB.
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  // Pictures with no alpha of their own get an opaque one, so four channels come out either way.
  if (!(color_type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  }
  // Has to come before png_read_update_info; gives 7 for Adam7 files and 1 for the others.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  const int depth = png_get_bit_depth(png, info);
  // ConvertPngRow relies on this layout: at width 10 a row is 40 bytes for depth 8 and 80 for
  // depth 16.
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
    // Each pass fills in only some pixels and keeps the others, so the buffer must last through
    // all passes and is converted after the last.
    for (int pass = 0; pass < passes; ++pass) {
      for (uint32_t y = 0; y < height; ++y) png_read_row(png, rows->data() + row_bytes * y, nullptr);
    }
    for (uint32_t y = 0; y < height; ++y) {
      ConvertPngRow(rows->data() + row_bytes * y, depth, width,
                    picture->pixels.data() + size_t{y} * width);
    }
  }
  // Reads on to the end chunk, so a file cut off after its pixels still fails.
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

qyx::Result<Picture> DecodePng(std::span<const uint8_t> file, const PictureLimits& limits) {
  PngInput in;
  in.data = file.data();
  in.size = file.size();
  in.limits = &limits;
  // Declared after in, so the libpng structs are destroyed while in still exists. info is passed
  // only if it was created.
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

// Signature, then IHDR as the first chunk: length 13, type, width, height.
qyx::Result<PictureHeader> PngHeader(std::span<const uint8_t> file) {
  // 8 signature bytes, then 4 each for length, type, width and height: 24.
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

}  // namespace vesk::oled::internal
