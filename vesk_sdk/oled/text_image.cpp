#include "oled/text_image.h"

#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vesk::oled {
namespace {

// The bitmap's rows are stored from the top (a negative BMP height); the banner encoder passes
// rows on in storage order, so the display receives the top row first.
constexpr bool kBmpRowsFromTop = true;

// Cairo image surfaces hold at most 32767 pixels a side; an even bound keeps widths even.
constexpr int32_t kMaxSide = 32766;
// Font sizes in pixels; Pango keeps sizes as int multiples of 1/1024.
constexpr double kDefaultFontSize = 12;
constexpr double kMaxFontSize = 4096;

// No font draws a visible character in less than an eighth of a pixel at the sizes banners use
// (1 px and up: the narrowest glyphs take about a quarter of the size), so a line shows at most
// this many characters a pixel; the text past them is never laid out.
constexpr size_t kCharactersPerPixel = 8;

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 108;  // BITMAPV4HEADER

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
void UnrefObject(void* p) { g_object_unref(p); }
using LayoutPtr = std::unique_ptr<PangoLayout, Deleter<void, UnrefObject>>;
using ContextPtr = std::unique_ptr<PangoContext, Deleter<void, UnrefObject>>;
using FontDescPtr =
    std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;
using AttrListPtr = std::unique_ptr<PangoAttrList, Deleter<PangoAttrList, pango_attr_list_unref>>;
using FontOptionsPtr =
    std::unique_ptr<cairo_font_options_t, Deleter<cairo_font_options_t, cairo_font_options_destroy>>;
using SurfacePtr =
    std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
void FreeText(gchar* p) { g_free(p); }
using TextPtr = std::unique_ptr<gchar, Deleter<gchar, FreeText>>;

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

int32_t WholePart(double v) {
  if (!(v > 0)) return 0;
  return static_cast<int32_t>(std::min(std::trunc(v), static_cast<double>(kMaxSide)));
}

double FontPixels(double size) {
  if (!(size > 0)) return kDefaultFontSize;
  return std::min(size, kMaxFontSize);
}

}  // namespace

std::pair<int32_t, int32_t> BitmapSize(double tw, double th, const SizeLimits& limits) {
  double w = tw;
  if (w > limits.maxWidth) w = limits.maxWidth;
  if (w < limits.minWidth) w = limits.minWidth;
  const int32_t whole = WholePart(w);
  if (whole > 0 && whole % 2 == 1) w += 1;
  double h = th;
  if (h > limits.maxHeight) h = limits.maxHeight;
  if (h < limits.minHeight) h = limits.minHeight;
  return {WholePart(w), WholePart(h)};
}

size_t MaxLaidOutCharacters(const SizeLimits& limits) {
  int64_t width = std::max(limits.maxWidth, limits.minWidth);
  if (width % 2 != 0) ++width;
  const int64_t height = std::max(limits.maxHeight, limits.minHeight);
  const int64_t side = std::clamp<int64_t>(std::max(width, height), 1, kMaxSide);
  return kCharactersPerPixel * static_cast<size_t>(side);
}

std::string TextToLayOut(const char* text, const SizeLimits& limits) {
  const size_t max_characters = MaxLaidOutCharacters(limits);
  // A character takes at most 4 bytes, and a bad byte becomes one character: the first
  // 4 × max_characters bytes hold every character kept.
  const size_t bytes = text ? strnlen(text, 4 * max_characters) : 0;
  TextPtr valid(g_utf8_make_valid(text ? text : "", static_cast<gssize>(bytes)));
  const glong count = g_utf8_strlen(valid.get(), -1);
  const gchar* end = count > static_cast<glong>(max_characters)
                         ? g_utf8_offset_to_pointer(valid.get(), static_cast<glong>(max_characters))
                         : valid.get() + std::strlen(valid.get());
  return std::string(static_cast<const char*>(valid.get()), end);
}

std::vector<uint8_t> EncodeBmp(int32_t width, int32_t height, const std::vector<uint8_t>& bgra) {
  const uint32_t image_size = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 4;
  std::vector<uint8_t> out;
  out.reserve(kFileHeaderSize + kInfoHeaderSize + image_size);
  out.push_back('B');
  out.push_back('M');
  Put32(out, static_cast<uint32_t>(kFileHeaderSize + kInfoHeaderSize) + image_size);
  Put32(out, 0);
  Put32(out, kFileHeaderSize + kInfoHeaderSize);
  Put32(out, kInfoHeaderSize);
  Put32(out, static_cast<uint32_t>(width));
  Put32(out, static_cast<uint32_t>(kBmpRowsFromTop ? -height : height));
  Put16(out, 1);           // planes
  Put16(out, 32);          // bits a pixel
  Put32(out, 3);           // BI_BITFIELDS
  Put32(out, image_size);
  Put32(out, 2835);        // 72 dots an inch
  Put32(out, 2835);
  Put32(out, 0);           // colours used
  Put32(out, 0);           // important colours
  Put32(out, 0x00FF0000);  // red mask
  Put32(out, 0x0000FF00);  // green mask
  Put32(out, 0x000000FF);  // blue mask
  Put32(out, 0xFF000000);  // alpha mask
  Put32(out, 0x73524742);  // colour space "sRGB"
  out.insert(out.end(), 36 + 12, 0);  // end points and gamma: unused for sRGB
  const size_t row = static_cast<size_t>(width) * 4;
  for (int32_t i = 0; i < height; ++i) {
    const int32_t y = kBmpRowsFromTop ? i : height - 1 - i;
    const auto begin = bgra.begin() + static_cast<ptrdiff_t>(row * static_cast<size_t>(y));
    out.insert(out.end(), begin, begin + static_cast<ptrdiff_t>(row));
  }
  return out;
}

TextImage* CreateImageWithText(const char* fontName, const char* text, bool bold, bool italic,
                               bool underline, bool strikethrough, SizeLimits limits,
                               double fontSize) {
  // The default font map is per thread, so concurrent renders share no Pango state.
  ContextPtr context(pango_font_map_create_context(pango_cairo_font_map_get_default()));
  FontOptionsPtr options(cairo_font_options_create());
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context.get(), options.get());
  // Fractional glyph positions: the text's width decides the bitmap's width to the point.
  pango_context_set_round_glyph_positions(context.get(), FALSE);

  FontDescPtr font(pango_font_description_new());
  // An unknown family falls back the way fontconfig resolves it.
  pango_font_description_set_family(font.get(), fontName ? fontName : "");
  pango_font_description_set_absolute_size(font.get(), FontPixels(fontSize) * PANGO_SCALE);
  if (bold) pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
  if (italic) pango_font_description_set_style(font.get(), PANGO_STYLE_ITALIC);

  AttrListPtr attributes(pango_attr_list_new());
  if (underline) pango_attr_list_insert(attributes.get(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (strikethrough) pango_attr_list_insert(attributes.get(), pango_attr_strikethrough_new(TRUE));

  LayoutPtr layout(pango_layout_new(context.get()));
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_attributes(layout.get(), attributes.get());
  // Text past what the bitmap can show is not laid out: a long text costs no more than it shows.
  const std::string shown = TextToLayOut(text, limits);
  pango_layout_set_text(layout.get(), shown.c_str(), static_cast<int>(shown.size()));

  PangoRectangle logical{};
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  const double tw = static_cast<double>(logical.width) / PANGO_SCALE;
  const double th = static_cast<double>(logical.height) / PANGO_SCALE;
  auto [width, height] = BitmapSize(tw, th, limits);
  // The record's length is a signed 32-bit count.
  const int64_t max_pixels = (INT32_MAX - static_cast<int64_t>(kFileHeaderSize + kInfoHeaderSize)) / 4;
  if (width > 0 && int64_t{width} * height > max_pixels) {
    height = static_cast<int32_t>(max_pixels / width);
  }

  std::vector<uint8_t> bgra(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  if (width > 0 && height > 0) {
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    CairoPtr cr(cairo_create(surface.get()));
    cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
    // The text's top-left edge at the bitmap's top-left; what falls outside is cut off.
    cairo_move_to(cr.get(), -static_cast<double>(logical.x) / PANGO_SCALE,
                  -static_cast<double>(logical.y) / PANGO_SCALE);
    pango_cairo_show_layout(cr.get(), layout.get());
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    if (data && cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS) {
      for (int32_t y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        for (int32_t x = 0; x < width; ++x) {
          // Cairo keeps colour weighted by alpha; BMP readers expect it straight.
          const uint32_t argb = row[x];
          const uint32_t a = argb >> 24;
          auto straight = [a](uint32_t c) {
            return static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a));
          };
          uint8_t* out = &bgra[(static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 4];
          out[0] = straight(argb & 0xFF);
          out[1] = straight((argb >> 8) & 0xFF);
          out[2] = straight((argb >> 16) & 0xFF);
          out[3] = static_cast<uint8_t>(a);
        }
      }
    }
  }

  const std::vector<uint8_t> bmp = EncodeBmp(width, height, bgra);
  auto* record = static_cast<TextImage*>(std::malloc(sizeof(TextImage)));
  auto* data = static_cast<uint8_t*>(std::malloc(bmp.size()));
  if (!record || !data) {
    std::free(record);
    std::free(data);
    return nullptr;
  }
  std::memcpy(data, bmp.data(), bmp.size());
  *record = TextImage{data, static_cast<int32_t>(bmp.size()), width, height};
  return record;
}

void CreateImageWithTextWapper(TextImage* image, const char* fontName, const char* text,
                               int32_t fontSize, int bold, int italic, int underline,
                               int strikethrough, SizeLimits limits) {
  if (!image) return;
  TextImage* made = ::vesk::oled::CreateImageWithText(fontName, text, bold != 0, italic != 0, underline != 0,
                                        strikethrough != 0, limits, static_cast<double>(fontSize));
  if (!made) {
    *image = TextImage{};
    return;
  }
  *image = *made;
  std::free(made);
}

}  // namespace vesk::oled
