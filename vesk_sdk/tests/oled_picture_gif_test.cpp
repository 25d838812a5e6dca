// The GIF decoder.
#include <gtest/gtest.h>

#include "oled/encoder.h"
#include "oled/picture.h"
#include "picture_files.h"

namespace vesk::testing {
namespace {

using oled::Bytes;

// GifFile writes these two entries as the global table, so valid pixel indices are 0 and 1.
const std::vector<Colour> kPalette = {{255, 0, 0}, {0, 255, 0}};

TEST(OledPictureGifTest, InterlacedAndPaletteDetailsOfGifFrames) {
  GifTestFrame f = UniformFrame(0, 0, 1, 1, 1);
  // Entries 2 to 5 are added as transparent, so index 5 exists and the table ends with six
  // entries.
  f.transparent = 5;  // past the table: the table grows with transparent entries
  auto gif = oled::DecodeGif(GifFile(1, 1, kPalette, {f}), {});
  ASSERT_TRUE(gif.ok()) << gif.error();
  ASSERT_EQ(gif->frames.size(), 1u);
  EXPECT_EQ(gif->frames[0].palette.size(), 6u);
  EXPECT_EQ(gif->frames[0].palette[5], oled::Rgba8{});
}

TEST(OledPictureGifTest, GifFrameWithoutPixelsStillCountsAsAFrame) {
  Bytes gif = GifFile(1, 1, kPalette, {UniformFrame(0, 0, 1, 1, 1)});
  // After the header, screen descriptor and two-entry colour table: a 0 × 0 frame.
  const Bytes empty_frame = {0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00};
  // The offset is 6 signature bytes, 7 of screen descriptor and 2 × 3 of colour table, 19 in all,
  // so the empty frame comes before the real one.
  gif.insert(gif.begin() + 19, empty_frame.begin(), empty_frame.end());
  auto decoded = oled::DecodeGif(gif, {});
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->frames.size(), 2u);
  EXPECT_EQ(decoded->frames[0].width, 0);
  EXPECT_EQ(decoded->frames[1].indices, std::vector<uint8_t>{1});
  auto stream = oled::MakeImageBytes(
      gif, [](const oled::Picture& p) { return oled::EncodeRGBFrame(p); });
  ASSERT_TRUE(stream.ok());
  // The last term is two frames of one screen pixel at two bytes each: the empty frame still
  // yields a full frame.
  EXPECT_EQ(stream->size(), 2u + 4u + 2u * 2u);
}

}  // namespace
}  // namespace vesk::testing
