// How uploads cut encoded bytes into numbered reports, and the banner text's unescaping.
#include <gtest/gtest.h>

#include "keyboard/oled_upload.h"
#include "oled/encoder.h"

namespace vesk::testing {
namespace {

using keyboard::UploadKind;

// Reads the report's number back, low byte first, from the `width` bytes that start at byte 2: 2A
// 00 with width 2 gives 42. The result holds 32 bits, so `width` may be at most 4, and the report
// must have at least 2 + `width` bytes.
uint32_t Number(const keyboard::Bytes& r, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint32_t{r[2 + i]} << (8 * i);
  return v;
}

// A wired report carries 60 data bytes and a wireless one 59. 2564 bytes therefore make 42 full
// wired reports plus one of 44 bytes, or 43 full wireless reports plus one of 27.
TEST(OledUploadReportsTest, GreyStillOf2564BytesWiredAndWireless) {
  keyboard::Bytes data(2564);
  // The values run from 1 to 251 and are never 0, so zero padding can't pass for data. As 251 is
  // prime, the 43 wired reports also start with 43 different values.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251 + 1);
  auto wired = keyboard::MakeDataReports(UploadKind::GreyPicture, data, false);
  ASSERT_TRUE(wired.ok());
  ASSERT_EQ(wired->size(), 43u);
  for (size_t i = 0; i < wired->size(); ++i) {
    const auto& r = (*wired)[i];
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[0], 0x61);
    EXPECT_EQ(r[1], 0x02);
    // Numbers count down to 0: the first of 43 reports holds 42, the last 0.
    EXPECT_EQ(Number(r, 2), 42 - i);
    EXPECT_EQ(r[4], data[i * 60]);
  }
  // The last report carries 44 bytes, then zeros.
  EXPECT_EQ(wired->back()[4 + 43], data[2563]);
  EXPECT_EQ(wired->back()[4 + 44], 0);
  auto wireless = keyboard::MakeDataReports(UploadKind::GreyPicture, data, true);
  ASSERT_EQ(wireless->size(), 44u);
  EXPECT_EQ(Number(wireless->front(), 2), 43u);
  EXPECT_EQ((*wireless)[1][4], data[59]);
  // Byte 63 of a full wireless report stays zero, because its 59 data bytes end at byte 62.
  EXPECT_EQ((*wireless)[0][4 + 59], 0);
}

// The wider number leaves 58 data bytes in a wired report and 57 in a wireless one. Here 117 bytes
// split into 58, 58 and 1.
TEST(OledUploadReportsTest, ColourPictureNumbersAre32BitsWithDataFromByteSix) {
  keyboard::Bytes data(58 * 2 + 1, 0xAB);
  auto reports = keyboard::MakeDataReports(UploadKind::RGBPicture, data, false);
  ASSERT_EQ(reports->size(), 3u);
  EXPECT_EQ(Number((*reports)[0], 4), 2u);
  // Byte 5 is the top byte of the number, so it must be zero for a count this small.
  EXPECT_EQ((*reports)[0][5], 0x00);
  EXPECT_EQ((*reports)[0][6], 0xAB);
  EXPECT_EQ((*reports)[0][63], 0xAB);
  EXPECT_EQ((*reports)[2][6], 0xAB);
  EXPECT_EQ((*reports)[2][7], 0x00);
  EXPECT_EQ(keyboard::MakeDataReports(UploadKind::RGBPicture, keyboard::Bytes(57 * 3), true)->size(), 3u);
}

// 121 bytes fill two reports and put one byte in a third; the count is then rounded up to 4. The
// numbering includes the added report, so the first one holds 3.
TEST(OledUploadReportsTest, GreyBannerCountIsEvenWithAnEmptyLastReport) {
  keyboard::Bytes data(121, 0x11);
  auto reports = keyboard::MakeDataReports(UploadKind::GreyBanner, data, false);
  ASSERT_EQ(reports->size(), 4u);
  EXPECT_EQ((*reports)[0][0], 0x62);
  EXPECT_EQ((*reports)[0][1], 0x01);
  EXPECT_EQ(Number((*reports)[0], 2), 3u);
  EXPECT_EQ((*reports)[2][4], 0x11);
  EXPECT_EQ((*reports)[2][5], 0x00);
  // The added report still has its two head bytes; its number is 0, so all the rest is zero.
  keyboard::Bytes empty_last(64, 0);
  empty_last[0] = 0x62;
  empty_last[1] = 0x01;
  EXPECT_EQ((*reports)[3], empty_last);
  // The colour banner keeps an odd count.
  EXPECT_EQ(keyboard::MakeDataReports(UploadKind::RGBBanner, data, false)->size(), 3u);
}

// 65,535 full reports hold 3,932,100 bytes, and one byte more needs a 65,536th, which a 16-bit
// count can't express.
TEST(OledUploadReportsTest, CountsBeyondSixteenBitsAreRefused) {
  const keyboard::Bytes fits(65535 * 60);
  const keyboard::Bytes too_many(65535 * 60 + 1);
  EXPECT_TRUE(keyboard::MakeDataReports(UploadKind::GreyPicture, fits, false).ok());
  EXPECT_FALSE(keyboard::MakeDataReports(UploadKind::GreyPicture, too_many, false).ok());
  EXPECT_FALSE(keyboard::MakeDataReports(UploadKind::GreyBanner, too_many, false).ok());
  EXPECT_FALSE(keyboard::MakeDataReports(UploadKind::RGBBanner, too_many, false).ok());
  // The same bytes make 67,795 colour picture reports, which the 32-bit number can hold.
  EXPECT_TRUE(keyboard::MakeDataReports(UploadKind::RGBPicture, too_many, false).ok());
  // 65,535 grey banner reports would round up to 65,536.
  EXPECT_FALSE(keyboard::MakeDataReports(UploadKind::GreyBanner, keyboard::Bytes(65534 * 60 + 1), false).ok());
}

// The budget checked from a picture's header is the count of reports its stream would make.
TEST(OledUploadReportsTest, PictureBudgetsMatchTheReportCountAtTheirBoundaries) {
  // Cases come in pairs around a limit, one that just fits and one a single pixel or frame beyond
  // it. Wireless reports carry less, so fewer frames fit: 580 instead of 590 for the full-size
  // grey picture.
  const struct {
    UploadKind kind;
    bool wireless;
    uint32_t width, height;
    uint64_t frames;
    bool fits;
  } cases[] = {
      {UploadKind::GreyPicture, false, 208, 64, 1, true},
      {UploadKind::GreyPicture, false, 209, 64, 1, false},
      {UploadKind::GreyPicture, false, 208, 65, 1, false},
      {UploadKind::GreyPicture, false, 208, 64, 590, true},
      {UploadKind::GreyPicture, false, 208, 64, 591, false},
      {UploadKind::GreyPicture, true, 208, 64, 580, true},
      {UploadKind::GreyPicture, true, 208, 64, 581, false},
      {UploadKind::RGBPicture, false, 136, 97, 1, true},
      {UploadKind::RGBPicture, false, 137, 97, 1, false},
      {UploadKind::RGBPicture, false, 136, 98, 1, false},
      {UploadKind::RGBPicture, false, 136, 97, 144, true},
      {UploadKind::RGBPicture, false, 136, 97, 145, false},
      {UploadKind::RGBPicture, true, 136, 97, 141, true},
      {UploadKind::RGBPicture, true, 136, 97, 142, false},
  };
  for (const auto& c : cases) {
    const auto limits = keyboard::PictureUploadLimits(c.kind, c.wireless);
    oled::PictureHeader header;
    header.format = c.frames > 1 ? oled::PictureHeader::Format::Gif : oled::PictureHeader::Format::Png;
    header.width = c.width;
    header.height = c.height;
    header.frames = c.frames;
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " x" +
                             std::to_string(c.frames) + (c.wireless ? " wireless" : "");
    EXPECT_EQ(oled::CheckPictureHeader(header, limits).ok(), c.fits) << name;
    // A picture over the size limits is refused for its dimensions, whatever its report count, so
    // the comparison below would not apply to it.
    if (c.width > static_cast<uint32_t>(limits.max_width) || c.height > static_cast<uint32_t>(limits.max_height)) {
      continue;
    }
    const uint64_t block = c.kind == UploadKind::GreyPicture ? oled::GreyFrameBlockBytes(c.width, c.height)
                                                             : oled::RGBFrameBlockBytes(c.width, c.height);
    // Only the length of the stream matters here, so its bytes stay zero.
    const keyboard::Bytes stream(oled::PictureStreamBytes(header, block));
    // The grey picture's count field refuses more than 65,535 reports by itself.
    auto reports = keyboard::MakeDataReports(c.kind, stream, c.wireless);
    // Both halves are needed: the grey picture fails outright beyond the limit, while the colour
    // picture still succeeds and only its size shows the excess. Testing `ok()` first keeps a
    // failed result from being read.
    EXPECT_EQ(reports.ok() && reports->size() <= 0xFFFF, c.fits) << name;
  }
}

}  // namespace
}  // namespace vesk::testing
