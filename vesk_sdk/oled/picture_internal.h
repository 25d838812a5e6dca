/*
 * Gives the PNG, JPEG and GIF decoders common helpers to weigh colour by alpha, hold picture sizes
 * against the limits and read big-endian numbers.
 */
#pragma once
// What the per-format picture decoders share: the bound checks and the decoder entry points that
// picture.cpp dispatches to by the file's signature.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "oled/picture.h"

namespace vesk::oled::internal {

// Both values run to 0xFFFF, so the product still fits 32 bits; 0xFFFF at alpha 0x8000 gives
// 0x8000.
inline uint16_t Weigh(uint32_t component, uint32_t alpha) {
  return static_cast<uint16_t>(component * alpha / 0xFFFF);
}

inline std::string TooLarge(uint64_t w, uint64_t h, const PictureLimits& limits) {
  return "picture of " + std::to_string(w) + "x" + std::to_string(h) +
         " pixels is larger than " + std::to_string(limits.max_width) + "x" +
         std::to_string(limits.max_height);
}

// A side equal to its limit passes. A negative limit counts as 0 instead of wrapping to a huge
// one.
inline bool Exceeds(uint64_t w, uint64_t h, const PictureLimits& limits) {
  return w > static_cast<uint64_t>(std::max(limits.max_width, 0)) ||
         h > static_cast<uint64_t>(std::max(limits.max_height, 0));
}

inline uint32_t Big16(std::span<const uint8_t> b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
// Bytes 00 00 01 00 give 256; the caller checks that at + 3 is in range.
inline uint32_t Big32(std::span<const uint8_t> b, size_t at) { return Big16(b, at) << 16 | Big16(b, at + 2); }

// picture_png.cpp
qyx::Result<Picture> DecodePng(std::span<const uint8_t> file, const PictureLimits& limits);
qyx::Result<PictureHeader> PngHeader(std::span<const uint8_t> file);

// picture_jpeg.cpp
qyx::Result<Picture> DecodeJpeg(std::span<const uint8_t> file, const PictureLimits& limits);
qyx::Result<PictureHeader> JpegHeader(std::span<const uint8_t> file);

// picture_gif.cpp
qyx::Result<PictureHeader> GifHeader(std::span<const uint8_t> file);

}  // namespace vesk::oled::internal
