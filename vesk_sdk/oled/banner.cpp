/*
 * Turns a line of text into the bytes an OLED display shows, either packed grey or RGB565 pages.
 * Both paths start in makeBanner, which picks size limits from the model and the wide and slot
 * flags, has the text rendered to a BMP and strips its headers. The grey path then packs the
 * pixels pair by pair, while the colour path pads them to whole display pages and cuts those along
 * one axis. No state is kept between calls.
 */
#include "oled/banner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "oled/encoder.h"
#include "oled/text_image.h"

namespace vesk::oled {
namespace {

struct LimitRow {
  bool grey_display;
  bool wide;
  bool slot;
  SizeLimits limits;
};

// A wide banner keeps the display height and grows up to five display widths; any other keeps
// the width and grows up to five display heights. A slot takes rows off the display height.
constexpr std::array<LimitRow, 8> kSizeLimits{{
    {true, false, false, {208, 208, 64, 320}},
    {true, false, true, {208, 208, 46, 230}},
    {true, true, false, {208, 1040, 64, 64}},
    {true, true, true, {208, 1040, 46, 46}},
    {false, false, false, {136, 136, 97, 485}},
    {false, false, true, {136, 136, 85, 425}},
    {false, true, false, {136, 680, 97, 97}},
    {false, true, true, {136, 680, 85, 85}},
}};

constexpr int32_t kPageWidth = 136;
constexpr int32_t kPageHeight = 97;
constexpr int32_t kSlotPageHeight = 85;

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Takes straight colour and weights it by alpha here. White at alpha 128 gives 15 * 128 / 255 =
// 7.53, which rounds to 8; full alpha gives 15.
uint8_t BannerGreyLevel(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  // Single precision, evaluated in this order.
  float sum = 0.299f * static_cast<float>(r);
  sum += 0.587f * static_cast<float>(g);
  sum += 0.114f * static_cast<float>(b);
  const float level = 15.0f * sum / 255.0f * static_cast<float>(a) / 255.0f;
  return static_cast<uint8_t>(std::clamp<long>(std::lround(level), 0, 15));
}

}  // namespace

// Any model other than the one compared here gets the 136-pixel-wide rows. The table holds all
// eight flag combinations, so a lookup finds exactly one row.
SizeLimits determineSizeLimits(std::string_view model, bool wide, bool slot) {
  const bool grey = model == "DEVICE_KQ20";
  for (const LimitRow& row : kSizeLimits) {
    if (row.grey_display == grey && row.wide == wide && row.slot == slot) return row.limits;
  }
  return {};
}

Bytes BmpPixelBytes(const uint8_t* bmp, size_t length) {
  // The header size occupies bytes 14 to 17, so 18 bytes must exist before it is read.
  if (!bmp || length < 18) return {};
  // The sum is 64-bit so that a huge header size cannot wrap to a small offset and pass the check
  // below. A 40-byte header puts the pixels at 54.
  const uint64_t start = 14 + uint64_t{ReadU32(bmp + 14)};
  if (start > length) return {};
  return Bytes(bmp + start, bmp + length);
}

BannerPixels makeBanner(const BannerText& banner) {
  const SizeLimits limits = determineSizeLimits(banner.model, banner.wide, banner.slot);
  // NUL-terminated copies: a text holding a NUL byte ends there.
  const std::string font(banner.font_name.c_str());
  const std::string text(banner.text.c_str());
  TextImage image{};
  ::vesk::oled::CreateImageWithTextWapper(&image, font.c_str(), text.c_str(), banner.font_size, banner.bold,
                            banner.italic, banner.underline, banner.strikethrough, limits);
  // Frees the renderer's buffer on every way out, also when copying the pixels throws; by the
  // return, out owns its own copy.
  struct FreeData {
    uint8_t* data;
    ~FreeData() { std::free(data); }
  } owner{image.data};
  BannerPixels out;
  // A negative length would become a huge size_t, so it counts as zero and yields no pixels.
  out.pixels = BmpPixelBytes(image.data, image.length > 0 ? static_cast<size_t>(image.length) : 0);
  out.width = image.width;
  out.height = image.height;
  return out;
}

Bytes transformImageBytesTo4BitGrey(const Bytes& pixels) {
  Bytes out;
  out.reserve(pixels.size() / 8);
  // Pairs are taken through the whole buffer without regard to rows. Levels 15 then 3 pack to
  // 0x3F.
  for (size_t i = 0; i + 8 <= pixels.size(); i += 8) {
    const uint8_t* p = &pixels[i];
    out.push_back(static_cast<uint8_t>(BannerGreyLevel(p[0], p[1], p[2], p[3]) |
                                       BannerGreyLevel(p[4], p[5], p[6], p[7]) << 4));
  }
  return out;
}

BannerPixels MakeGreyBanner(const BannerText& banner) {
  BannerPixels bitmap = makeBanner(banner);
  // Width and height stay in pixels, although the buffer now holds half a byte a pixel.
  bitmap.pixels = transformImageBytesTo4BitGrey(bitmap.pixels);
  return bitmap;
}

RGBBanner EncodeRGBBannerPages(const BannerPixels& banner, bool wide, bool slot) {
  RGBBanner out;
  const int32_t w = std::max(banner.width, 0);
  const int32_t h = std::max(banner.height, 0);
  const int32_t page_height = slot ? kSlotPageHeight : kPageHeight;
  const auto across = static_cast<int32_t>(std::ceil(static_cast<double>(w) / kPageWidth));
  const auto down = static_cast<int32_t>(std::ceil(static_cast<double>(h) / page_height));
  // A 300x97 wide banner without a slot needs 3 pages across and 1 down, so the canvas is 408x97
  // and is cut into 3 pages.
  const int32_t pages = std::max(across, down);
  const int32_t t = kPageWidth * across;
  const int32_t u = page_height * down;
  out.pages = pages;
  out.width = t;
  out.height = u;
  if (pages == 0) return out;

  // The bitmap on a transparent canvas of whole pages, as straight 8-bit colour.
  std::vector<std::array<uint8_t, 4>> canvas(static_cast<size_t>(t) * static_cast<size_t>(u));
  // Bounded by both the bytes present and the stated size, so a short buffer leaves the rest
  // transparent. It is 0 when w is 0, which keeps the division by w below from running.
  const size_t count = std::min(banner.pixels.size() / 4, static_cast<size_t>(w) * h);
  for (size_t p = 0; p < count; ++p) {
    const uint8_t* px = &banner.pixels[p * 4];
    canvas[(p / w) * t + p % w] = {px[2], px[1], px[0], px[3]};
  }
  out.words.reserve(canvas.size() * 2);
  // Transparent padding has zero colour after weighting, so it comes out as the word 0.
  auto put = [&](int32_t x, int32_t y) {
    const auto& c = canvas[static_cast<size_t>(y) * t + x];
    const uint16_t word = RGB565(FromStraight8(c[0], c[1], c[2], c[3]));
    out.words.push_back(static_cast<uint8_t>(word & 0xFF));
    out.words.push_back(static_cast<uint8_t>(word >> 8));
  };
  for (int32_t i = 0; i < pages; ++i) {
    const double n = pages;
    int32_t x0 = 0, x1 = t, y0 = 0, y1 = u;
    // Neighbouring pages compute their shared edge with the same formula, so the cuts leave no gap
    // or overlap and the last one ends at the canvas edge.
    if (wide) {
      x0 = static_cast<int32_t>(std::trunc(static_cast<double>(t) * i / n));
      x1 = static_cast<int32_t>(std::trunc(static_cast<double>(t) * (i + 1) / n));
    } else {
      y0 = static_cast<int32_t>(std::trunc(static_cast<double>(u) * i / n));
      y1 = static_cast<int32_t>(std::trunc(static_cast<double>(u) * (i + 1) / n));
    }
    // Same pixel order as EncodeRGBFrame, column by column from the highest row index down.
    for (int32_t x = x0; x < x1; ++x) {
      for (int32_t y = y1 - 1; y >= y0; --y) put(x, y);
    }
  }
  return out;
}

RGBBanner MakeRGBBanner(const BannerText& banner) {
  // The same slot flag must reach both steps: a banner rendered 97 high but laid on 85-row pages
  // would need two pages down.
  return EncodeRGBBannerPages(makeBanner(banner), banner.wide, banner.slot);
}

}  // namespace vesk::oled
