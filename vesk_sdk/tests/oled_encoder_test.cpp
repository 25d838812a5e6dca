// The OLED encoder's pure conversions: pixel formulas, frame blocks, stream header, GIF frame
// composition, banner limits and pages, with exact bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "oled/banner.h"
#include "oled/encoder.h"
#include "picture_files.h"
#include "tests/support/hex.h"

namespace vesk::testing {
namespace {

using oled::Bytes;
using oled::Picture;
using oled::Rgba16;

// Checks the picture conversions without a device, by comparing their output with bytes worked out
// by hand. Small pictures built in memory go through the pixel formulas, then the grey and colour
// frame encoders, then MakeImageBytes, which puts a frame count and the delays before the encoded
// frames. The animation tests compute their expected bytes with separate formulas, so they do not
// depend on the encoder under test. The banner tests cover size limits, bitmap parsing and the
// splitting of a tall or wide bitmap into pages of fixed size.
Picture Solid(int w, int h, Rgba16 c) {
  Picture p;
  p.width = w;
  p.height = h;
  p.pixels.assign(static_cast<size_t>(w) * h, c);
  return p;
}

Rgba16 Opaque(uint8_t r, uint8_t g, uint8_t b) { return oled::FromStraight8(r, g, b, 255); }

// Grey and Colour565 wrap the two frame encoders in one callable type, so MakeImageBytes can build
// the same stream around either pixel format.
oled::FrameEncoder Grey() {
  return [](const Picture& p) { return oled::convertImageTo4BitGrey(p); };
}
oled::FrameEncoder Colour565() {
  return [](const Picture& p) { return oled::EncodeRGBFrame(p); };
}

// Grey levels round to the nearest of 0 to 15, while colour channels drop their low bits. Half
// white shows both: 15 × 128 / 255 = 7.5 gives 8, and 128 becomes 16, 32 and 16 in the 5, 6 and 5
// bit fields, which is 0x8410. Weighing alpha twice would give grey 4.
TEST(OledPixelTest, GreyLevelsAndRgb565Words) {
  struct Case {
    const char* name;
    Rgba16 pixel;
    int grey;
    uint16_t word;
  };
  const Case cases[] = {
      {"white", Opaque(255, 255, 255), 15, 0xFFFF},
      {"black", Opaque(0, 0, 0), 0, 0x0000},
      {"red", Opaque(255, 0, 0), 4, 0xF800},    // 15 × 0.299 = 4.485
      {"green", Opaque(0, 255, 0), 9, 0x07E0},  // 15 × 0.587 = 8.805
      {"blue", Opaque(0, 0, 255), 2, 0x001F},   // 15 × 0.114 = 1.71
      {"transparent red", oled::FromStraight8(255, 0, 0, 0), 0, 0x0000},
      // Alpha weighs once: half-transparent white is a middle grey, not a quarter grey.
      {"half white", oled::FromStraight8(255, 255, 255, 128), 8, 0x8410},
      {"mid grey", Opaque(136, 136, 136), 8, 0x8C51},  // 15 × 136 / 255 = 8.0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oled::GreyLevel(c.pixel), c.grey) << c.name;
    EXPECT_EQ(oled::RGB565(c.pixel), c.word) << c.name;
  }
}

TEST(OledFrameTest, GreyPairsLeftPixelInLowNibbleAndDropsOddColumn) {
  Picture p = Solid(3, 2, Opaque(0, 0, 0));
  p.pixels[0] = Opaque(255, 255, 255);  // (0,0) white
  p.pixels[2] = Opaque(255, 255, 255);  // (2,0) white, dropped
  p.pixels[4] = Opaque(255, 0, 0);      // (1,1) red
  // Each row yields one byte. Row 0 is white (15) low and black high, 0f; row 1 is black low and
  // red (4) high, 40. The white pixel in column 2 has no partner and leaves no trace.
  EXPECT_EQ(qyx::testing::Hex(oled::convertImageTo4BitGrey(p)), "0f 40");
}

TEST(OledFrameTest, ColourGoesColumnByColumnFromTheBottomRow) {
  // red green / blue white
  Picture p = Solid(2, 2, Opaque(0, 0, 0));
  p.pixels = {Opaque(255, 0, 0), Opaque(0, 255, 0), Opaque(0, 0, 255), Opaque(255, 255, 255)};
  // Column 0 gives blue 0x001F then red 0xF800, column 1 white then green 0x07E0, each word low
  // byte first.
  EXPECT_EQ(qyx::testing::Hex(oled::EncodeRGBFrame(p)), "1f 00 00 f8 ff ff e0 07");
}

TEST(OledFrameTest, BlockSizes) {
  EXPECT_EQ(oled::convertImageTo4BitGrey(Solid(128, 40, {})).size(), 2560u);
  EXPECT_EQ(oled::EncodeRGBFrame(Solid(128, 40, {})).size(), 10240u);
  // An odd width tells the formats apart: grey keeps 50 pairs in each of 3 rows, 150 bytes, while
  // colour keeps all 303 pixels at two bytes, 606.
  EXPECT_EQ(oled::convertImageTo4BitGrey(Solid(101, 3, {})).size(), 150u);
  EXPECT_EQ(oled::EncodeRGBFrame(Solid(101, 3, {})).size(), 606u);
}

TEST(OledStreamTest, GifDelays) {
  // Delays are hundredths of a second turned into milliseconds, with 0 replaced by 100. The result
  // is cut to 16 bits: 6554 × 10 = 65540 wraps to 4, and 655350 wraps to 65526.
  const std::pair<int, uint16_t> cases[] = {{0, 100}, {5, 50}, {1, 10}, {6554, 4}, {65535, 65526}};
  for (auto [delay, ms] : cases) EXPECT_EQ(oled::GifDelayMs(delay), ms) << delay;
}

TEST(OledStreamTest, StillPngStreamsStartWithOneFrameOfOneSecond) {
  const auto png = PngFile(2, 1, {{255, 255, 255, 255}, {0, 0, 0, 255}});
  auto grey = oled::MakeImageBytes(png, Grey());
  ASSERT_TRUE(grey.ok()) << grey.error();
  // The header is the frame count 01 00 and the delay e8 03, which is 1000 ms, low bytes first;
  // the pixels follow at byte 4.
  EXPECT_EQ(qyx::testing::Hex(*grey), "01 00 e8 03 0f");
  auto colour = oled::MakeImageBytes(png, Colour565());
  ASSERT_TRUE(colour.ok()) << colour.error();
  EXPECT_EQ(qyx::testing::Hex(*colour), "01 00 e8 03 ff ff 00 00");

  const auto big = PngFile(128, 40, std::vector<Colour>(128 * 40));
  EXPECT_EQ(oled::MakeImageBytes(big, Grey())->size(), 4u + 2560u);
  EXPECT_EQ(oled::MakeImageBytes(big, Colour565())->size(), 4u + 10240u);
}

// A hand-made animation on a 4 × 2 screen whose every composed pixel is known.
TEST(OledGifTest, FramesComposeOverTheCanvasByDisposalMethod) {
  const Colour R{255, 0, 0}, G{0, 255, 0}, B{0, 0, 255}, K{0, 0, 0};
  const Colour NR{250, 10, 0};
  // Each entry below lists left, top, width, height, colour indices, own palette, disposal method,
  // delay in hundredths of a second and transparent index, where -1 means none.
  std::vector<GifTestFrame> frames(5);
  // 1: all red, kept.
  frames[0] = {0, 0, 4, 2, std::vector<uint8_t>(8, 0), {}, 1, 5, -1, true};
  // 2: green over two pixels, then the canvas goes back to what it was.
  frames[1] = {1, 0, 2, 1, {1, 1}, {}, 3, 0, -1, true};
  // 3: blue and a transparent pixel; afterwards its rectangle is cleared.
  frames[2] = {2, 1, 2, 1, {2, 3}, {}, 2, 7, 3, true};
  // 4: transparent everywhere but one green pixel, kept.
  frames[3] = {0, 0, 4, 2, {1, 3, 3, 3, 3, 3, 3, 3}, {}, 1, 0, 3, true};
  // 5: its own palette without pure red, green or transparency: the canvas maps to the nearest.
  frames[4] = {0, 0, 1, 1, {0}, {B, NR, K}, 0, 0, -1, false};
  const auto gif = GifFile(4, 2, {R, G, B, K}, frames);

  // Expected colours, rows from the top; T is transparent.
  const Colour T{0, 0, 0, 0};
  // Frame 3 shows red at the right of row 1 because its index 3 is transparent there. Clearing its
  // rectangle then leaves the two T pixels of frame 4. In frame 5 the remaining reds turn into NR
  // and the cleared pixels into K, the nearest entries of that frame's palette.
  const std::vector<std::vector<Colour>> composed = {
      {R, R, R, R, R, R, R, R},
      {R, G, G, R, R, R, R, R},
      {R, R, R, R, R, R, B, R},
      {G, R, R, R, R, R, T, T},
      {B, NR, NR, NR, NR, NR, K, K},
  };
  // Rounding matters for telling R from NR: pure red is 4.485 and gives 4, while NR is 4.74 and
  // gives 5, so a canvas left unmapped in frame 5 would show.
  auto grey_of = [](const Colour& c) {
    if (c.a == 0) return 0;
    return static_cast<int>(std::lround(15.0 * (0.299 * c.r + 0.587 * c.g + 0.114 * c.b) / 255.0));
  };
  auto word_of = [](const Colour& c) {
    if (c.a == 0) return 0;
    return (c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3);
  };
  // Five frames, then all five delays before any pixel data: 50, 100, 70, 100 and 100 ms. The
  // frames with delay 0 get the 100.
  Bytes want_grey = {0x05, 0x00, 0x32, 0x00, 0x64, 0x00, 0x46, 0x00, 0x64, 0x00, 0x64, 0x00};
  Bytes want_colour = want_grey;
  for (const auto& f : composed) {
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; x += 2) {
        want_grey.push_back(static_cast<uint8_t>(grey_of(f[y * 4 + x]) | grey_of(f[y * 4 + x + 1]) << 4));
      }
    }
    // Same order as the colour frame encoder: columns from the left, each from the bottom row up,
    // low byte first.
    for (int x = 0; x < 4; ++x) {
      for (int y = 1; y >= 0; --y) {
        const int w = word_of(f[y * 4 + x]);
        want_colour.push_back(static_cast<uint8_t>(w & 0xFF));
        want_colour.push_back(static_cast<uint8_t>(w >> 8));
      }
    }
  }
  auto grey = oled::MakeImageBytes(gif, Grey());
  ASSERT_TRUE(grey.ok()) << grey.error();
  EXPECT_EQ(qyx::testing::Hex(*grey), qyx::testing::Hex(want_grey));
  auto colour = oled::MakeImageBytes(gif, Colour565());
  ASSERT_TRUE(colour.ok()) << colour.error();
  EXPECT_EQ(qyx::testing::Hex(*colour), qyx::testing::Hex(want_colour));
}

TEST(OledGifTest, DisposalThreeOnTheSecondFrameComposesTheThirdOverTheFirst) {
  const Colour R{255, 0, 0}, G{0, 255, 0}, B{0, 0, 255};
  const auto gif = GifFile(2, 1, {R, G, B, {}},
                           {{0, 0, 2, 1, {0, 0}, {}, 0, 0, -1, true},
                            {0, 0, 2, 1, {1, 1}, {}, 3, 0, -1, true},
                            {1, 0, 1, 1, {2}, {}, 0, 0, -1, true}});
  auto colour = oled::MakeImageBytes(gif, Colour565());
  ASSERT_TRUE(colour.ok()) << colour.error();
  // After the count and three delays of 100 ms come red red, green green, then red blue. The third
  // frame draws only its right pixel, so the left one shows that the green was undone.
  EXPECT_EQ(qyx::testing::Hex(*colour),
            "03 00 64 00 64 00 64 00 00 f8 00 f8 e0 07 e0 07 00 f8 1f 00");
}

TEST(OledBannerTest, SizeLimitTable) {
  struct Case {
    const char* model;
    bool wide, slot;
    SizeLimits want;
  };
  // The limits are minimum and maximum width, then minimum and maximum height. The maximum is five
  // times the minimum in the direction the banner grows: width when wide, height otherwise. Model
  // names match by exact case, so device_kq20 gets the same limits as DEVICE_KQ30, and so does an
  // empty name.
  const Case cases[] = {
      {"DEVICE_KQ20", false, false, {208, 208, 64, 320}},
      {"DEVICE_KQ20", false, true, {208, 208, 46, 230}},
      {"DEVICE_KQ20", true, false, {208, 1040, 64, 64}},
      {"DEVICE_KQ20", true, true, {208, 1040, 46, 46}},
      {"DEVICE_KQ30", false, false, {136, 136, 97, 485}},
      {"DEVICE_KQ30", false, true, {136, 136, 85, 425}},
      {"DEVICE_KQ30", true, false, {136, 680, 97, 97}},
      {"DEVICE_KQ30", true, true, {136, 680, 85, 85}},
      {"device_kq20", true, true, {136, 680, 85, 85}},
      {"", false, false, {136, 136, 97, 485}},
  };
  for (const Case& c : cases) {
    const SizeLimits got = oled::determineSizeLimits(c.model, c.wide, c.slot);
    EXPECT_EQ((std::vector<int>{got.minWidth, got.maxWidth, got.minHeight, got.maxHeight}),
              (std::vector<int>{c.want.minWidth, c.want.maxWidth, c.want.minHeight, c.want.maxHeight}))
        << c.model << " " << c.wide << c.slot;
  }
}

TEST(OledBannerTest, GreyBannerBytesWeighAlphaOnceInSinglePrecision) {
  // Pixels as blue, green, red, alpha.
  const Bytes pixels = {255, 255, 255, 255, 0, 0, 0, 255,      // white, black
                        0, 0, 255, 255, 255, 255, 255, 128,    // red, half white
                        255, 255, 255, 255};                   // odd trailing pixel
  // White and black pack to 0f, red (4) and half white (8) to 84. The fifth pixel has no partner
  // and adds no byte.
  EXPECT_EQ(qyx::testing::Hex(oled::transformImageBytesTo4BitGrey(pixels)), "0f 84");
}

TEST(OledBannerTest, BmpPixelBytesStartAfterTheInformationHeader) {
  Bytes bmp(14 + 40 + 8, 0);
  // The header size sits at offset 14, after the 14-byte file header, so the pixels start at 14 +
  // 40 = 54.
  bmp[14] = 40;
  bmp[54] = 0xAB;
  bmp[61] = 0xCD;
  const Bytes pixels = oled::BmpPixelBytes(bmp.data(), bmp.size());
  ASSERT_EQ(pixels.size(), 8u);
  EXPECT_EQ(pixels.front(), 0xAB);
  EXPECT_EQ(pixels.back(), 0xCD);
  // 17 bytes end inside the four-byte size field at offsets 14 to 17, so there is no size to read.
  EXPECT_TRUE(oled::BmpPixelBytes(bmp.data(), 17).empty());
  // A header size of 65535 would put the pixels far beyond the 62 bytes given, and the result must
  // be empty.
  bmp[14] = 0xFF;
  bmp[15] = 0xFF;
  EXPECT_TRUE(oled::BmpPixelBytes(bmp.data(), bmp.size()).empty());
  EXPECT_TRUE(oled::BmpPixelBytes(nullptr, 0).empty());
}

// All bytes start at zero, so pixels that a test does not set are transparent and encode as
// 0x0000.
oled::BannerPixels BannerOf(int w, int h) {
  oled::BannerPixels b;
  b.width = w;
  b.height = h;
  b.pixels.assign(static_cast<size_t>(w) * h * 4, 0);
  return b;
}

// Rows run from the top with four bytes a pixel: blue, green, red, alpha. The pixel becomes
// opaque; x and y must lie inside the bitmap, as nothing checks them.
void SetPixel(oled::BannerPixels& b, int x, int y, uint8_t r, uint8_t g, uint8_t bl) {
  uint8_t* p = &b.pixels[(static_cast<size_t>(y) * b.width + x) * 4];
  p[0] = bl;
  p[1] = g;
  p[2] = r;
  p[3] = 255;
}

uint16_t WordAt(const Bytes& words, size_t i) {
  return static_cast<uint16_t>(words[2 * i] | words[2 * i + 1] << 8);
}

TEST(OledBannerTest, TallColourBannerFillsThreePagesTopToBottom) {
  oled::BannerPixels b = BannerOf(136, 200);
  for (size_t i = 0; i < b.pixels.size(); ++i) b.pixels[i] = 0xFF;  // opaque white
  SetPixel(b, 0, 0, 255, 0, 0);
  SetPixel(b, 1, 97, 0, 0, 255);
  const oled::RGBBanner out = oled::EncodeRGBBannerPages(b, false, false);
  // 200 rows at 97 a page need three pages, and the output height is the full 3 × 97 = 291 rows,
  // not the 200 of the bitmap.
  EXPECT_EQ(out.pages, 3);
  EXPECT_EQ(out.width, 136);
  EXPECT_EQ(out.height, 291);
  ASSERT_EQ(out.words.size(), 3u * 136 * 97 * 2);
  const size_t page = 136 * 97;
  // Page 0, column 0 runs from row 96 up to row 0.
  EXPECT_EQ(WordAt(out.words, 0), 0xFFFF);
  EXPECT_EQ(WordAt(out.words, 96), 0xF800);
  // Page 1 holds rows 97-193: column 1's last word is row 97.
  EXPECT_EQ(WordAt(out.words, page + 97 + 96), 0x001F);
  // Page 2 holds rows 194-290: rows 200 and below are transparent.
  EXPECT_EQ(WordAt(out.words, 2 * page + 0), 0x0000);         // row 290
  EXPECT_EQ(WordAt(out.words, 2 * page + 90), 0x0000);        // row 200
  EXPECT_EQ(WordAt(out.words, 2 * page + 91), 0xFFFF);        // row 199
}

TEST(OledBannerTest, WideColourBannerFillsThreePagesLeftToRight) {
  oled::BannerPixels b = BannerOf(300, 97);
  SetPixel(b, 136, 96, 0, 255, 0);
  SetPixel(b, 299, 0, 255, 0, 0);
  const oled::RGBBanner out = oled::EncodeRGBBannerPages(b, true, false);
  EXPECT_EQ(out.pages, 3);
  EXPECT_EQ(out.width, 408);
  EXPECT_EQ(out.height, 97);
  ASSERT_EQ(out.words.size(), 408u * 97 * 2);
  // Pages follow one another and hold whole columns, so pixel (x, y) is word x × 97 + 96 - y
  // across page borders. Column 136 opens page 1, and its bottom row 96 comes first.
  EXPECT_EQ(WordAt(out.words, 136 * 97), 0x07E0);
  EXPECT_EQ(WordAt(out.words, 299 * 97 + 96), 0xF800);
  // The bitmap ends at column 299; columns 300 to 407 fill up the third page with zero words.
  EXPECT_EQ(WordAt(out.words, 300 * 97), 0x0000);
}

TEST(OledBannerTest, SlotPagesAre85RowsAndAnEmptyBitmapHasNoPages) {
  // One row more than a slot page holds is enough for a second page: 86 rows give 2 × 85 = 170.
  const oled::RGBBanner slot = oled::EncodeRGBBannerPages(BannerOf(136, 86), false, true);
  EXPECT_EQ(slot.pages, 2);
  EXPECT_EQ(slot.height, 170);
  const oled::RGBBanner empty = oled::EncodeRGBBannerPages(BannerOf(0, 0), false, false);
  EXPECT_EQ(empty.pages, 0);
  EXPECT_TRUE(empty.words.empty());
}

}  // namespace
}  // namespace vesk::testing
