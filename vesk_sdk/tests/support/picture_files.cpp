/*
 * Encodes small PNG, JPEG and GIF images into byte vectors from plain colour or index lists, and
 * can save such bytes to disk. Pixel (x, y) sits at y * width + x, so a list must hold at least
 * width * height entries. The GIF path adds palettes, offsets and per-frame control data, with
 * giflib writing through a callback into the result vector.
 */
#include "picture_files.h"

#include <gif_lib.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <jpeglib.h>

#include "test_home.h"

namespace vesk::testing {

PictureBytes PngFile(int width, int height, const std::vector<Colour>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> raw;
  for (const Colour& c : pixels) raw.insert(raw.end(), {c.r, c.g, c.b, c.a});
  png_alloc_size_t size = 0;
  // A null buffer makes libpng just report the size needed; the second call fills a buffer of that
  // size. The row stride of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, raw.data(), 0, nullptr)) {
    throw std::runtime_error("png size");
  }
  PictureBytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, raw.data(), 0, nullptr)) {
    throw std::runtime_error(image.message);
  }
  out.resize(size);
  return out;
}

PictureBytes JpegFile(int width, int height, const std::vector<Colour>& pixels) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates and grows one itself. buffer and size are final only
  // after jpeg_finish_compress, and freeing the memory is left to this function.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; the quality follows because the
  // defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Colour& c = pixels[static_cast<size_t>(y * width + x)];
      row[x * 3] = c.r;
      row[x * 3 + 1] = c.g;
      row[x * 3 + 2] = c.b;
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  PictureBytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

namespace {

// UserData is the vector given to EGifOpen. giflib takes a return value other than n as a write
// error.
int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<PictureBytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

ColorMapObject* MakeMap(const std::vector<Colour>& palette) {
  if (palette.empty()) return nullptr;
  // A GIF colour table has a power of two entries, at least 2: five colours give a table of 8
  // whose last three entries are black.
  int size = 2;
  while (size < static_cast<int>(palette.size())) size *= 2;
  std::vector<GifColorType> colours(static_cast<size_t>(size));
  for (size_t i = 0; i < palette.size(); ++i) {
    colours[i] = {palette[i].r, palette[i].g, palette[i].b};
  }
  return GifMakeMapObject(size, colours.data());
}

}  // namespace

PictureBytes GifFile(int width, int height, const std::vector<Colour>& global_palette,
                     const std::vector<GifTestFrame>& frames) {
  PictureBytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &error);
  if (!gif) throw std::runtime_error("EGifOpen");
  // Graphic control extensions belong to GIF89a, and the version must be set before the screen
  // descriptor call writes the header.
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = MakeMap(global_palette);
  EGifPutScreenDesc(gif, width, height, 8, 0, global);
  // giflib keeps its own copy of the map, so this one can be freed at once.
  GifFreeMapObject(global);
  for (const GifTestFrame& f : frames) {
    if (f.control) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = f.disposal;
      gcb.DelayTime = f.delay;
      gcb.TransparentColor = f.transparent;
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      // The extension applies to the image that follows it, so it goes out before the image
      // descriptor.
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    ColorMapObject* local = MakeMap(f.local_palette);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, local);
    GifFreeMapObject(local);
    std::vector<GifPixelType> row(static_cast<size_t>(f.width));
    for (int y = 0; y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x) row[x] = f.indices[static_cast<size_t>(y * f.width + x)];
      if (f.width > 0) EGifPutLine(gif, row.data(), f.width);
    }
  }
  // Closing writes the trailer through GifWrite, so out is complete only after this call.
  EGifCloseFile(gif, &error);
  return out;
}

GifTestFrame UniformFrame(int left, int top, int w, int h, uint8_t index) {
  GifTestFrame f;
  f.left = left;
  f.top = top;
  f.width = w;
  f.height = h;
  // A 3 × 2 frame with index 4 gets six 4s. Fields not set here keep their defaults, so the frame
  // uses the global palette and has a control extension.
  f.indices.assign(static_cast<size_t>(w) * h, index);
  return f;
}

std::string WriteTestFile(const std::string& name, const PictureBytes& bytes) {
  const std::filesystem::path dir = std::filesystem::path(TestHome()) / "pictures";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  // A file of the same name is overwritten. The stream closes on return, before the caller can use
  // the path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace vesk::testing
