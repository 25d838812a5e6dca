#pragma once
// Pictures as the OLED encoders read them, and the decoders that make them from PNG, JPEG and GIF
// files. Every decoder takes the whole file in memory, checks sizes before allocating pixels and
// reports every fault as an error value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qyx/result.h"

namespace vesk::oled {

// Four 16-bit components (0-65535), the colour already weighted by alpha.
struct Rgba16 {
  uint16_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba16&) const = default;
};

// An 8-bit straight (not weighted) colour v becomes v × 257, then weighted by alpha.
Rgba16 FromStraight8(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
Rgba16 FromStraight16(uint16_t r, uint16_t g, uint16_t b, uint16_t a);

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<Rgba16> pixels;  // rows from the top, width pixels a row

  const Rgba16& At(int x, int y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// Bounds applied to picture files before they are decoded whole: the file's size when it is
// read, every other bound from the file's header (ReadPictureHeader) before any pixel is decoded.
struct PictureLimits {
  size_t max_file_bytes = size_t{32} << 20;
  int max_width = 4096;
  int max_height = 4096;
  size_t max_frames = 1000;
  // Frames × logical screen pixels of a GIF: every frame is composed and encoded at screen size.
  uint64_t max_composed_pixels = uint64_t{1} << 26;
  // Bytes of one encoded frame of width × height pixels, and the most bytes the picture stream
  // (frame count, delays and blocks) may take; no block size: the stream is not bounded.
  uint64_t (*frame_block_bytes)(uint64_t width, uint64_t height) = nullptr;
  uint64_t max_stream_bytes = UINT64_MAX;
};

// What a picture file announces before its pixels: the picture's (a GIF's logical screen's)
// size and its number of frames (1 for PNG and JPEG).
struct PictureHeader {
  enum class Format { Png, Jpeg, Gif };
  Format format = Format::Png;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frames = 1;
};

// Reads the header of a PNG (IHDR), a JPEG (its frame header) or a GIF (logical screen, and every
// block walked to count the frames) without decoding a pixel; linear in the file's size. An error
// for an unknown format, a truncated header or block, or a picture without pixels.
qyx::Result<PictureHeader> ReadPictureHeader(std::span<const uint8_t> file);

// The bytes of the picture stream a header makes with frame blocks of block_bytes each.
uint64_t PictureStreamBytes(const PictureHeader& header, uint64_t block_bytes);

// An error naming the first bound the header breaks.
qyx::Status CheckPictureHeader(const PictureHeader& header, const PictureLimits& limits);

// 8-bit colour of a GIF palette entry; the frame's transparent entry is all zero.
struct Rgba8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba8&) const = default;
};

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<Rgba8> palette;    // local table, else the global one
  std::vector<uint8_t> indices;  // width × height palette indices, rows from the top
  int disposal = 0;              // disposal method of the graphic control extension
  int delay = 0;                 // hundredths of a second
};

struct GifAnimation {
  int width = 0, height = 0;  // logical screen
  std::vector<GifFrame> frames;
};

// True when the bytes start with a GIF header and logical screen descriptor (with its global
// colour table when it announces one).
bool HasGifHeader(std::span<const uint8_t> file);

// A still PNG or JPEG picture; any other format is an error.
qyx::Result<Picture> DecodeStill(std::span<const uint8_t> file, const PictureLimits& limits);

// Every frame of a GIF.
qyx::Result<GifAnimation> DecodeGif(std::span<const uint8_t> file, const PictureLimits& limits);

// The bytes of a picture file: opened as a file only (no other kind of path), refused when it is
// not a regular file or is larger than max_bytes.
qyx::Result<std::vector<uint8_t>> ReadPictureFile(const std::string& path, size_t max_bytes);

}  // namespace vesk::oled
