// The text banner renderer with Pango and Cairo: bitmap sizes, the BMP file form, where the text
// lands and the record's ownership.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "oled/banner.h"
#include "oled/text_image.h"

namespace vesk::testing {
namespace {

// Reads four bytes, lowest first, as BMP stores them. Each byte is widened to unsigned before the
// shift, since a byte of 128 or more shifted by 24 would not fit a signed int.
uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

TEST(OledTextSizeTest, WidthAndHeightRules) {
  struct Case {
    double tw, th;
    SizeLimits limits;
    int32_t w, h;
  };
  // Widths are cut to their whole part, then made even: 151.3 gives 151 and then 152, while 150.7
  // gives 150. Heights are not evened, so 97 and 485 stay odd. The maximum is applied before the
  // minimum: 300 drops to 200 and then rises to 400.
  const Case cases[] = {
      {151.3, 20, {136, 680, 97, 97}, 152, 97},   // odd whole part grows by one
      {150.7, 20, {136, 680, 97, 97}, 150, 97},
      {10, 5, {137, 680, 46, 46}, 138, 46},        // below both minima, odd minimum
      {10, 5, {208, 208, 64, 320}, 208, 64},
      {2000, 900, {136, 136, 97, 485}, 136, 485},  // clamped to the maxima
      {300, 30, {400, 200, 46, 46}, 400, 46},      // the minimum wins over a smaller maximum
      {0, 0, {0, 0, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    auto [w, h] = oled::BitmapSize(c.tw, c.th, c.limits);
    EXPECT_EQ(w, c.w) << c.tw;
    EXPECT_EQ(h, c.h) << c.th;
  }
}

// A copy of one rendered bitmap with its size, which outlives the renderer's buffer. Pixels start
// at 122, after a 14-byte file header and a 108-byte information header, and take four bytes each
// with alpha last.
struct Rendered {
  std::vector<uint8_t> bmp;
  int32_t width = 0, height = 0;
  // Alpha of pixel (x, y), rows from the top.
  uint8_t Alpha(int x, int y) const { return bmp[122 + (static_cast<size_t>(y) * width + x) * 4 + 3]; }
  bool RowHasInk(int y) const {
    for (int x = 0; x < width; ++x) {
      if (Alpha(x, y)) return true;
    }
    return false;
  }
  // Counts pixels with nonzero alpha, so a faint edge pixel weighs as much as a solid one.
  int InkPixels() const {
    int n = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) n += Alpha(x, y) ? 1 : 0;
    }
    return n;
  }
};

// Draws a text and returns a copy of the result. The limits come before the style flags here,
// unlike in the renderer's own call, so that tests can leave the styles out.
Rendered Render(const char* font, const char* text, int size, SizeLimits limits, int bold = 0,
                int italic = 0, int underline = 0, int strike = 0) {
  TextImage image{};
  oled::CreateImageWithTextWapper(&image, font, text, size, bold, italic, underline, strike, limits);
  Rendered r;
  // The copy has to be made before the free below. Only the data is on the heap, since the record
  // itself is a local variable.
  r.bmp.assign(image.data, image.data + image.length);
  r.width = image.width;
  r.height = image.height;
  std::free(image.data);
  return r;
}

TEST(OledTextTest, BannerIsA32BitTopDownBmpWithStraightAlpha) {
  const Rendered r = Render("DejaVu Sans", "Hello", 20, {208, 1040, 46, 46});
  ASSERT_EQ(r.width, 208);
  ASSERT_EQ(r.height, 46);
  const uint8_t* b = r.bmp.data();
  ASSERT_EQ(r.bmp.size(), 122u + 208u * 46u * 4u);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(U32(b + 2), r.bmp.size());
  EXPECT_EQ(U32(b + 10), 122u);                 // pixel data offset
  EXPECT_EQ(U32(b + 14), 108u);                 // information header size
  EXPECT_EQ(static_cast<int32_t>(U32(b + 18)), 208);
  // A negative height is how BMP marks rows stored from the top. Alpha relies on that order when
  // it computes an offset.
  EXPECT_EQ(static_cast<int32_t>(U32(b + 22)), -46);  // rows stored from the top
  EXPECT_EQ(U16(b + 26), 1);
  EXPECT_EQ(U16(b + 28), 32);
  EXPECT_EQ(U32(b + 30), 3u);  // bit fields
  // The colour masks start at 14 + 40 = 54 with red, and alpha is the fourth, at 66. Read with the
  // low byte first, these masks put red in a pixel's third byte and alpha in its fourth.
  EXPECT_EQ(U32(b + 54), 0x00FF0000u);
  EXPECT_EQ(U32(b + 66), 0xFF000000u);
  // White text: every touched pixel is white with its own coverage as alpha.
  bool any = false;
  // Straight alpha leaves the colour unscaled: a half-covered pixel is 255, 255, 255, 128, where
  // premultiplied storage would hold 128 in all four bytes. Untouched pixels must be zero
  // throughout.
  for (size_t i = 122; i < r.bmp.size(); i += 4) {
    if (r.bmp[i + 3] == 0) {
      EXPECT_EQ(r.bmp[i] | r.bmp[i + 1] | r.bmp[i + 2], 0);
    } else {
      any = true;
      EXPECT_EQ(r.bmp[i], 255);
      EXPECT_EQ(r.bmp[i + 1], 255);
      EXPECT_EQ(r.bmp[i + 2], 255);
    }
  }
  EXPECT_TRUE(any);
  // The text starts at the left edge.
  bool left_ink = false;
  // Three columns are checked because a glyph usually leaves a small gap before its first stroke.
  for (int y = 0; y < r.height; ++y) left_ink |= r.Alpha(0, y) || r.Alpha(1, y) || r.Alpha(2, y);
  EXPECT_TRUE(left_ink);
}

TEST(OledTextTest, FixedHeightWhateverTheFontSize) {
  // With equal minimum and maximum heights the font size can only affect the width, which stays
  // even and within its limits.
  for (int size : {8, 46, 200}) {
    const Rendered r = Render("DejaVu Sans", "12345678", size, {208, 1040, 46, 46});
    EXPECT_EQ(r.height, 46) << size;
    EXPECT_EQ(r.width % 2, 0) << size;
    EXPECT_GE(r.width, 208) << size;
    EXPECT_LE(r.width, 1040) << size;
  }
}

TEST(OledTextTest, TallTextKeepsItsTopAtTheTopWhenClamped) {
  // At size 600 the line is taller than the 485 rows allowed, so part of it has to be cut off.
  const Rendered r = Render("DejaVu Sans", "H", 600, {136, 136, 97, 485});
  ASSERT_EQ(r.width, 136);
  ASSERT_EQ(r.height, 485);
  // The line's top (space above the capital) is in the first rows; the capital runs past the
  // bottom edge, so the last row carries ink.
  EXPECT_FALSE(r.RowHasInk(0));
  EXPECT_TRUE(r.RowHasInk(484));
}

TEST(OledTextTest, SmallTextGetsTheMinimumSizeOddWidthGrown) {
  const Rendered r = Render("DejaVu Sans", ".", 6, {137, 680, 97, 97});
  EXPECT_EQ(r.width, 138);
  EXPECT_EQ(r.height, 97);
}

TEST(OledTextTest, StylesChangeTheDrawing) {
  // The styles share one text, size and set of limits, so a difference between bitmaps comes from
  // the style alone.
  const SizeLimits limits{208, 1040, 64, 64};
  const Rendered plain = Render("DejaVu Sans", "Style", 30, limits);
  const Rendered bold = Render("DejaVu Sans", "Style", 30, limits, 1);
  const Rendered underline = Render("DejaVu Sans", "Style", 30, limits, 0, 0, 1);
  const Rendered strike = Render("DejaVu Sans", "Style", 30, limits, 0, 0, 0, 1);
  const Rendered italic = Render("DejaVu Sans", "Style", 30, limits, 0, 1);
  EXPECT_GT(bold.InkPixels(), plain.InkPixels());
  EXPECT_GT(underline.InkPixels(), plain.InkPixels());
  EXPECT_GT(strike.InkPixels(), plain.InkPixels());
  // Slanting need not add or remove pixels, so the bytes are compared instead of the ink.
  EXPECT_NE(italic.bmp, plain.bmp);
  // Rendering the same input twice must give the same bytes, otherwise the italic comparison would
  // prove nothing.
  EXPECT_EQ(Render("DejaVu Sans", "Style", 30, limits).bmp, plain.bmp);
}

TEST(OledTextTest, UnknownFontFallsBackAndBadTextStillRenders) {
  const Rendered r = Render("No Such Font Family 12345", "Fallback", 20, {208, 1040, 46, 46});
  EXPECT_GT(r.InkPixels(), 0);
  // 0xFF and 0xFE cannot occur in valid UTF-8. The letter before them must not be lost with them.
  const Rendered bad = Render("DejaVu Sans", "A\xFF\xFE", 20, {208, 1040, 46, 46});
  EXPECT_GT(bad.InkPixels(), 0);
  // Null font, null text and size 0 together give a blank bitmap of the minimum size instead of a
  // failure.
  const Rendered empty = Render(nullptr, nullptr, 0, {208, 1040, 46, 46});
  EXPECT_EQ(empty.width, 208);
  EXPECT_EQ(empty.InkPixels(), 0);
}

TEST(OledTextBoundTest, CharactersLaidOutFollowTheBitmapsLongerSide) {
  // The bound is eight characters for each pixel of the longer side, after the same rules as the
  // bitmap size. A side counts as at least 1, so zero and negative limits give 8, and the largest
  // possible side counts as 32766.
  const struct {
    SizeLimits limits;
    size_t characters;
  } cases[] = {
      {{208, 1040, 46, 46}, 8 * 1040},   // the widest banner
      {{136, 136, 97, 485}, 8 * 485},    // the tallest
      {{137, 137, 1, 1}, 8 * 138},       // an odd width grows by one
      {{300, 200, 46, 46}, 8 * 300},     // the minimum wins over a smaller maximum
      {{0, 0, 0, 0}, 8},
      {{-5, -5, -5, -5}, 8},
      {{1, 2147483647, 1, 2147483647}, 8 * 32766},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oled::MaxLaidOutCharacters(c.limits), c.characters) << c.limits.maxWidth << "x" << c.limits.maxHeight;
  }
}

TEST(OledTextBoundTest, LongTextsAreCutAtACharacterAfterTheBound) {
  const SizeLimits widest{208, 1040, 46, 46};
  // 8 × 1040 = 8320 characters, as the widest banner is longer than it is high.
  const size_t kept = 8 * 1040;
  std::string two_byte;
  for (int i = 0; i < 2000000; ++i) two_byte += "\xC3\xA9";
  std::string replaced;
  // The three-byte replacement character, which stands in for each byte that is not valid UTF-8.
  for (size_t i = 0; i < kept; ++i) replaced += "\xEF\xBF\xBD";
  // The bound counts characters, not bytes: 8320 two-byte letters keep 16640 bytes, and 8320 bad
  // bytes grow to 24960 once replaced. A cut by bytes could split a character.
  const struct {
    const char* name;
    std::string text;
    std::string laid_out;
  } cases[] = {
      {"Short", "Hello \xE2\x9C\x93", "Hello \xE2\x9C\x93"},
      {"BadBytesReplaced", "A\xFF", "A\xEF\xBF\xBD"},
      {"FourMillionLetters", std::string(4000000, 'a'), std::string(kept, 'a')},
      {"FourMillionNewLines", std::string(4000000, '\n'), std::string(kept, '\n')},
      {"TwoByteCharacters", two_byte, two_byte.substr(0, 2 * kept)},
      {"FourMillionBadBytes", std::string(4000000, '\xFF'), replaced},
      {"JustTheBound", std::string(kept, 'b'), std::string(kept, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oled::TextToLayOut(c.text.c_str(), widest), c.laid_out) << c.name;
  }
  EXPECT_EQ(oled::TextToLayOut(nullptr, widest), "");
}

// A text far longer than any banner renders as fast as the part a banner can show, to the same
// bitmap.
TEST(OledTextBoundTest, HugeTextsRenderLikeTheirShownPart) {
  const SizeLimits widest{208, 1040, 46, 46};
  const SizeLimits tallest{136, 136, 97, 485};
  std::string marks = "e";
  // Combining marks add characters without moving the text along, so the width alone would not
  // show where to stop.
  for (int i = 0; i < 1000000; ++i) marks += "\xCC\x81";  // combining acute accents
  // Right-to-left text begins at the other end of the line, so cutting its tail must still leave
  // the same visible part.
  std::string hebrew;
  for (int i = 0; i < 1000000; ++i) hebrew += "\xD7\xA9";
  const struct {
    const char* name;
    std::string text;
    SizeLimits limits;
  } cases[] = {
      {"Letters", std::string(4000000, 'W'), widest},
      {"NewLines", std::string(4000000, '\n'), tallest},
      {"CombiningMarks", marks, widest},
      {"RightToLeft", hebrew, widest},
  };
  for (const auto& c : cases) {
    // Size 1 makes the glyphs tiny, so as many characters as possible fit in the banner, the
    // hardest case for the bound.
    const Rendered whole = Render("DejaVu Sans", c.text.c_str(), 1, c.limits);
    const std::string shown = oled::TextToLayOut(c.text.c_str(), c.limits);
    // A UTF-8 character takes at most four bytes, so 8320 characters stay within 33280 bytes.
    EXPECT_LT(shown.size(), 8 * 1040 * 4u) << c.name;
    EXPECT_EQ(whole.bmp, Render("DejaVu Sans", shown.c_str(), 1, c.limits).bmp) << c.name;
  }
  // The temporary string lives until the end of this statement, so its pointer stays valid
  // throughout the call.
  const Rendered letters = Render("DejaVu Sans", std::string(4000000, 'W').c_str(), 20, widest);
  EXPECT_EQ(letters.width, 1040);
  EXPECT_GT(letters.InkPixels(), 0);
}

TEST(OledTextTest, RecordAndDataAreMallocedForTheCaller) {
  TextImage* image = oled::CreateImageWithText("DejaVu Sans", "x", false, false, false, false,
                                               {136, 136, 85, 85}, 12.0);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 136);
  EXPECT_EQ(image->height, 85);
  // 122 header bytes and 136 × 85 × 4 = 46240 pixel bytes, 46362 together. The odd height needs no
  // padding.
  EXPECT_EQ(image->length, 122 + 136 * 85 * 4);
  // The data is a separate allocation reached through the record, so it must be freed first.
  std::free(image->data);
  std::free(image);
}

TEST(OledTextTest, BannerPixelsComeFromTheRenderedBitmap) {
  oled::BannerText text;
  text.model = "DEVICE_KQ20";
  text.font_name = "DejaVu Sans";
  text.font_size = 20;
  text.text = "Hi";
  text.wide = true;
  text.slot = true;
  const oled::BannerPixels pixels = oled::makeBanner(text);
  EXPECT_EQ(pixels.width, 208);
  EXPECT_EQ(pixels.height, 46);
  // Four bytes for each pixel, with the bitmap's headers left out.
  EXPECT_EQ(pixels.pixels.size(), 208u * 46u * 4u);
  const oled::BannerPixels grey = oled::MakeGreyBanner(text);
  // Grey packs two pixels into a byte: 208 × 46 / 2 = 4784.
  EXPECT_EQ(grey.pixels.size(), 208u * 46u / 2u);

  // The same text object is reused, and these three fields turn the 208x46 strip into a 136x97
  // picture.
  text.model = "DEVICE_KQ30";
  text.wide = false;
  text.slot = false;
  const oled::RGBBanner colour = oled::MakeRGBBanner(text);
  EXPECT_EQ(colour.pages, 1);
  EXPECT_EQ(colour.width, 136);
  EXPECT_EQ(colour.height, 97);
  // Two elements for each pixel, 26384 for the single page.
  EXPECT_EQ(colour.words.size(), 136u * 97u * 2u);
}

}  // namespace
}  // namespace vesk::testing
