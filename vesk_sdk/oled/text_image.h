#pragma once
// The text banner renderer (Pango + Cairo over fontconfig): one line of white text drawn at the
// top-left of a transparent bitmap sized within limits, handed out as a BMP file image.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vesk_text_image.h"

namespace vesk::oled {

// Pixel size for a text of tw × th points: clamped to the limits (the minimum wins over a smaller
// maximum), an odd width grown by one.
std::pair<int32_t, int32_t> BitmapSize(double tw, double th, const SizeLimits& limits);

// How many characters of a text are laid out for a bitmap within these limits: a few for every
// pixel of the bitmap's longer side; what lies past them can never be shown.
size_t MaxLaidOutCharacters(const SizeLimits& limits);

// The text as it is laid out: bad UTF-8 replaced, cut after MaxLaidOutCharacters characters.
// Linear in what it keeps, whatever the text's length.
std::string TextToLayOut(const char* text, const SizeLimits& limits);

// A 32-bit BMP file (BITMAPV4HEADER with an alpha mask, rows stored from the top) of width ×
// height pixels given as blue, green, red, alpha bytes, rows from the top.
std::vector<uint8_t> EncodeBmp(int32_t width, int32_t height, const std::vector<uint8_t>& bgra);

TextImage* CreateImageWithText(const char* fontName, const char* text, bool bold, bool italic,
                               bool underline, bool strikethrough, SizeLimits limits,
                               double fontSize);
void CreateImageWithTextWapper(TextImage* image, const char* fontName, const char* text,
                               int32_t fontSize, int bold, int italic, int underline,
                               int strikethrough, SizeLimits limits);

}  // namespace vesk::oled
