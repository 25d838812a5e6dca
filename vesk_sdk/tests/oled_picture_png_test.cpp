// The PNG decoder.
#include <gtest/gtest.h>

#include "oled/picture.h"
#include "picture_files.h"

namespace vesk::testing {
namespace {

TEST(OledPicturePngTest, PngComponentsAreWeightedByAlpha) {
  auto pic = oled::DecodeStill(PngFile(2, 1, {{255, 128, 0, 255}, {255, 255, 255, 51}}), {});
  ASSERT_TRUE(pic.ok()) << pic.error();
  ASSERT_EQ(pic->pixels.size(), 2u);
  // Full alpha leaves the components as they are, only widened: 128 × 257 = 32896.
  EXPECT_EQ(pic->pixels[0], (oled::Rgba16{65535, 32896, 0, 65535}));
  // Alpha 51 of 255 is one fifth, so white becomes 65535 / 5 = 13107.
  EXPECT_EQ(pic->pixels[1], (oled::Rgba16{13107, 13107, 13107, 13107}));
}

}  // namespace
}  // namespace vesk::testing
