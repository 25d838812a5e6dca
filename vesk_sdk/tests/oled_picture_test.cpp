// Picture files as outside input: decoded values, and every malformed or oversized file an error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oled/encoder.h"
#include "oled/picture.h"
#include "picture_files.h"
#include "test_home.h"

namespace vesk::testing {
namespace {

using oled::Bytes;

uint32_t BigEndian32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void PutBigEndian32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A valid PNG whose header announces other dimensions (with a correct checksum).
Bytes PngClaiming(uint32_t width, uint32_t height) {
  Bytes png = PngFile(1, 1, {{1, 2, 3, 255}});
  PutBigEndian32(png, 16, width);
  PutBigEndian32(png, 20, height);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, png.data() + 12, 17));
  PutBigEndian32(png, 29, crc);
  EXPECT_EQ(BigEndian32(png, 29), crc);
  return png;
}

// A valid JPEG whose frame header announces other dimensions.
Bytes JpegClaiming(uint16_t width, uint16_t height) {
  Bytes jpeg = JpegFile(8, 8, std::vector<Colour>(64, {10, 20, 30}));
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

Bytes Truncated(Bytes b, size_t keep) {
  b.resize(std::min(keep, b.size()));
  return b;
}

GifTestFrame Frame(int left, int top, int w, int h, uint8_t index = 0) {
  GifTestFrame f;
  f.left = left;
  f.top = top;
  f.width = w;
  f.height = h;
  f.indices.assign(static_cast<size_t>(w) * h, index);
  return f;
}

const std::vector<Colour> kPalette = {{255, 0, 0}, {0, 255, 0}};

oled::FrameEncoder Colour565() {
  return [](const oled::Picture& p) { return oled::EncodeRGBFrame(p); };
}

TEST(OledPictureTest, PngComponentsAreWeightedByAlpha) {
  auto pic = oled::DecodeStill(PngFile(2, 1, {{255, 128, 0, 255}, {255, 255, 255, 51}}), {});
  ASSERT_TRUE(pic.ok()) << pic.error();
  ASSERT_EQ(pic->pixels.size(), 2u);
  EXPECT_EQ(pic->pixels[0], (oled::Rgba16{65535, 32896, 0, 65535}));
  EXPECT_EQ(pic->pixels[1], (oled::Rgba16{13107, 13107, 13107, 13107}));
}

TEST(OledPictureTest, JpegDecodesToRgbWithinCompressionError) {
  auto pic = oled::DecodeStill(JpegFile(16, 16, std::vector<Colour>(256, {200, 100, 50})), {});
  ASSERT_TRUE(pic.ok()) << pic.error();
  EXPECT_EQ(pic->width, 16);
  EXPECT_EQ(pic->height, 16);
  const oled::Rgba16 p = pic->At(7, 7);
  EXPECT_NEAR(p.r / 257, 200, 3);
  EXPECT_NEAR(p.g / 257, 100, 3);
  EXPECT_NEAR(p.b / 257, 50, 3);
  EXPECT_EQ(p.a, 65535);
}

TEST(OledPictureTest, InterlacedAndPaletteDetailsOfGifFrames) {
  GifTestFrame f = Frame(0, 0, 1, 1, 1);
  f.transparent = 5;  // past the table: the table grows with transparent entries
  auto gif = oled::DecodeGif(GifFile(1, 1, kPalette, {f}), {});
  ASSERT_TRUE(gif.ok()) << gif.error();
  ASSERT_EQ(gif->frames.size(), 1u);
  EXPECT_EQ(gif->frames[0].palette.size(), 6u);
  EXPECT_EQ(gif->frames[0].palette[5], oled::Rgba8{});
}

TEST(OledPictureTest, GifFrameWithoutPixelsStillCountsAsAFrame) {
  Bytes gif = GifFile(1, 1, kPalette, {Frame(0, 0, 1, 1, 1)});
  // After the header, screen descriptor and two-entry colour table: a 0 × 0 frame.
  const Bytes empty_frame = {0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00};
  gif.insert(gif.begin() + 19, empty_frame.begin(), empty_frame.end());
  auto decoded = oled::DecodeGif(gif, {});
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->frames.size(), 2u);
  EXPECT_EQ(decoded->frames[0].width, 0);
  EXPECT_EQ(decoded->frames[1].indices, std::vector<uint8_t>{1});
  auto stream = oled::MakeImageBytes(gif, Colour565());
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->size(), 2u + 4u + 2u * 2u);
}

struct HostileCase {
  const char* name;
  Bytes file;
  std::string error_part;
};

std::vector<HostileCase> HostileCases() {
  const Bytes png = PngFile(4, 4, std::vector<Colour>(16, {9, 9, 9, 255}));
  const Bytes jpeg = JpegFile(16, 16, std::vector<Colour>(256, {9, 90, 200}));
  const Bytes gif = GifFile(4, 4, kPalette, {Frame(0, 0, 4, 4)});
  std::vector<GifTestFrame> many(1001, Frame(0, 0, 1, 1));
  GifTestFrame outside = Frame(3, 0, 2, 1);
  GifTestFrame bad_index = Frame(0, 0, 1, 1, 3);
  Bytes screen_too_large = gif;
  screen_too_large[6] = 0x89;  // width 0x1389 = 5001
  screen_too_large[7] = 0x13;
  return {
      {"Empty", {}, "unknown format"},
      {"Text", Bytes{'h', 'e', 'l', 'l', 'o'}, "unknown format"},
      {"BmpFile", Bytes{'B', 'M', 0, 0, 0, 0}, "unknown format"},
      {"PngSignatureOnly", Truncated(png, 8), "png:"},
      {"PngTruncatedInData", Truncated(png, png.size() - 20), "png:"},
      {"PngWithoutEnd", Truncated(png, png.size() - 12), "png:"},
      {"PngHugeDimensions", PngClaiming(100000, 100000), "larger than 4096x4096"},
      {"PngJustTooWide", PngClaiming(4097, 1), "larger than 4096x4096"},
      {"JpegMarkerOnly", Bytes{0xFF, 0xD8, 0xFF}, "jpeg:"},
      {"JpegTruncated", Truncated(jpeg, jpeg.size() / 2), "jpeg:"},
      {"JpegHugeDimensions", JpegClaiming(60000, 60000), "larger than 4096x4096"},
      {"GifHeaderOnly", Truncated(gif, 19), "gif:"},
      {"GifTruncatedInPixels", Truncated(gif, gif.size() - 4), "gif:"},
      {"GifWithoutFrames", GifFile(4, 4, kPalette, {}), "missing image data"},
      {"GifScreenTooLarge", screen_too_large, "larger than 4096x4096"},
      {"GifFrameOutsideScreen", GifFile(4, 1, kPalette, {outside}), "frame bounds"},
      {"GifTooManyFrames", GifFile(1, 1, kPalette, many), "more than 1000 frames"},
      {"GifPixelPastPalette", GifFile(1, 1, kPalette, {bad_index}), "invalid pixel value"},
      {"GifTooMuchToCompose", GifFile(4096, 4096, kPalette, std::vector<GifTestFrame>(5, Frame(0, 0, 1, 1))),
       "screen pixels"},
  };
}

TEST(OledPictureTest, MalformedAndOversizedFilesAreErrors) {
  for (const HostileCase& c : HostileCases()) {
    auto stream = oled::MakeImageBytes(c.file, Colour565());
    ASSERT_FALSE(stream.ok()) << c.name;
    EXPECT_NE(stream.error().find(c.error_part), std::string::npos) << c.name << ": " << stream.error();
  }
}

TEST(OledPictureTest, OnlyRegularFilesWithinTheSizeBoundAreRead) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TestHome()) / "picture-paths";
  fs::create_directories(dir);
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big.png").string();
  { std::ofstream(big).put('x'); }
  ASSERT_EQ(::truncate(big.c_str(), (off_t{32} << 20) + 1), 0);
  const std::string exact = WriteTestFile("exact.bin", Bytes(1000, 0));

  EXPECT_NE(oled::ReadPictureFile(dir.string(), 32 << 20).error().find("not a regular file"), std::string::npos);
  EXPECT_NE(oled::ReadPictureFile(fifo, 32 << 20).error().find("not a regular file"), std::string::npos);
  EXPECT_NE(oled::ReadPictureFile("/dev/zero", 32 << 20).error().find("not a regular file"), std::string::npos);
  EXPECT_NE(oled::ReadPictureFile(big, 32 << 20).error().find("larger than"), std::string::npos);
  EXPECT_NE(oled::ReadPictureFile((dir / "missing").string(), 32 << 20).error().find("No such file"),
            std::string::npos);
  EXPECT_EQ(oled::ReadPictureFile(exact, 1000)->size(), 1000u);
  EXPECT_FALSE(oled::ReadPictureFile(exact, 999).ok());

  auto via_path = oled::makeImageByteByPath(big, Colour565());
  EXPECT_FALSE(via_path.ok());
}

}  // namespace
}  // namespace vesk::testing
