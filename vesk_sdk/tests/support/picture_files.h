#pragma once
// Small picture files made in memory for tests: PNG (libpng), JPEG (libjpeg) and GIF (giflib).
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::testing {

using PictureBytes = std::vector<uint8_t>;

struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// 8-bit RGBA, rows from the top.
PictureBytes PngFile(int width, int height, const std::vector<Colour>& pixels);
// Baseline JPEG of the colours (alpha ignored) at quality 100.
PictureBytes JpegFile(int width, int height, const std::vector<Colour>& pixels);

struct GifTestFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;  // width × height
  std::vector<Colour> local_palette;  // empty: the global one
  int disposal = 0;
  int delay = 0;         // hundredths
  int transparent = -1;  // index, or -1
  bool control = true;   // write a graphic control extension
};

PictureBytes GifFile(int width, int height, const std::vector<Colour>& global_palette,
                     const std::vector<GifTestFrame>& frames);

// A frame of w × h pixels at (left, top), every pixel the palette index given.
GifTestFrame UniformFrame(int left, int top, int w, int h, uint8_t index = 0);

// Writes bytes to a new file in the test home; returns its path.
std::string WriteTestFile(const std::string& name, const PictureBytes& bytes);

}  // namespace vesk::testing
