// The JPEG decoder.
#include <gtest/gtest.h>

#include "oled/picture.h"
#include "picture_files.h"

namespace vesk::testing {
namespace {

TEST(OledPictureJpegTest, JpegDecodesToRgbWithinCompressionError) {
  auto pic = oled::DecodeStill(JpegFile(16, 16, std::vector<Colour>(256, {200, 100, 50})), {});
  ASSERT_TRUE(pic.ok()) << pic.error();
  EXPECT_EQ(pic->width, 16);
  EXPECT_EQ(pic->height, 16);
  const oled::Rgba16 p = pic->At(7, 7);
  // Components are 16 bits wide, and 255 × 257 is 65535, so dividing by 257 gives the 8-bit value
  // back. The margin of 3 allows for lossy compression.
  EXPECT_NEAR(p.r / 257, 200, 3);
  EXPECT_NEAR(p.g / 257, 100, 3);
  EXPECT_NEAR(p.b / 257, 50, 3);
  EXPECT_EQ(p.a, 65535);
}

}  // namespace
}  // namespace vesk::testing
