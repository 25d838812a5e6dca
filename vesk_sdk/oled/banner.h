#pragma once
// Text banners for the OLED display: size limits by display, the renderer's bitmap as pixel
// bytes, grey banner bytes and colour pages.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_text_image.h"

namespace vesk::oled {

using Bytes = std::vector<uint8_t>;

SizeLimits determineSizeLimits(std::string_view model, bool wide, bool slot);

struct BannerText {
  std::string model;
  std::string font_name;
  int32_t font_size = 0;
  std::string text;
  bool bold = false, italic = false, underline = false, strikethrough = false;
  bool wide = false;  // direction 1: the banner runs across several display widths
  bool slot = false;  // banner index other than 255: the display keeps a row for it
};

// 4 bytes a pixel (blue, green, red, alpha), width pixels a row, rows in the bitmap's order.
struct BannerPixels {
  Bytes pixels;
  int32_t width = 0;
  int32_t height = 0;
};

// The pixel bytes of a BMP file image: from 14 + its information header's size to the end;
// nothing when the image is too short or the header size points past its end.
Bytes BmpPixelBytes(const uint8_t* bmp, size_t length);

BannerPixels makeBanner(const BannerText& banner);

// Two pixels a byte, the first in the low nibble; an odd trailing pixel is dropped.
Bytes transformImageBytesTo4BitGrey(const Bytes& pixels);

BannerPixels MakeGreyBanner(const BannerText& banner);

struct RGBBanner {
  Bytes words;  // RGB565 words of every page, little-endian
  int pages = 0;
  int32_t width = 0;   // canvas width: whole pages
  int32_t height = 0;  // canvas height
};

// Lays the banner pixels out on whole display pages and encodes them page by page.
RGBBanner EncodeRGBBannerPages(const BannerPixels& banner, bool wide, bool slot);

RGBBanner MakeRGBBanner(const BannerText& banner);

}  // namespace vesk::oled
