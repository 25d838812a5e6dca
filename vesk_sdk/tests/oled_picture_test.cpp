// Picture files as outside input: decoded values, and every malformed or oversized file an error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keyboard/oled_upload.h"
#include "oled/encoder.h"
#include "oled/picture.h"
#include "picture_files.h"
#include "test_home.h"

namespace vesk::testing {
namespace {

using oled::Bytes;

// Reads four bytes with the highest first, the order PNG uses for its numbers. The caller must
// make sure that b holds at least at + 4 bytes.
uint32_t BigEndian32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Overwrites four bytes in place, the reverse of BigEndian32. The shifts run 24, 16, 8, 0, and b
// does not grow, so the range must already exist.
void PutBigEndian32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A valid PNG whose header announces other dimensions (with a correct checksum).
Bytes PngClaiming(uint32_t width, uint32_t height) {
  Bytes png = PngFile(1, 1, {{1, 2, 3, 255}});
  // The signature takes 8 bytes, then the chunk length 4 and the type "IHDR" 4, which puts the
  // width at 16 and the height at 20.
  PutBigEndian32(png, 16, width);
  PutBigEndian32(png, 20, height);
  // A PNG checksum covers the chunk's type and data but not its length: 4 + 13 = 17 bytes from
  // offset 12, which ends at 29, where the checksum is stored. It has to be computed after both
  // sizes are written, or a decoder would report a bad checksum instead of judging the size.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, png.data() + 12, 17));
  PutBigEndian32(png, 29, crc);
  EXPECT_EQ(BigEndian32(png, 29), crc);
  return png;
}

// A valid JPEG whose frame header announces other dimensions.
Bytes JpegClaiming(uint16_t width, uint16_t height) {
  Bytes jpeg = JpegFile(8, 8, std::vector<Colour>(64, {10, 20, 30}));
  // The search starts behind the two-byte start marker. The bound i + 9 keeps the last write, at i
  // + 8, inside the file.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // 0xC0 is a baseline frame header and 0xC2 a progressive one.
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      // The marker is followed by two length bytes and one precision byte, so the height stands at
      // i + 5, ahead of the width at i + 7, each with its high byte first.
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

// Takes its own copy of b, so one sound file can serve several cases. The new bytes overwrite old
// ones without changing the length and must fit between at and the end.
Bytes Replaced(Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
  return b;
}

// A GIF whose frames each announce width × height pixels over a two-colour local table, with
// one short block of pixel data: its header is sound, its pixels are far too few to decode.
Bytes GifAnnouncing(uint16_t width, uint16_t height, int frames) {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  auto size = [&] {
    // GIF stores sizes with the low byte first, so 4096 becomes 0x00, 0x10.
    for (uint16_t v : {width, height}) gif.insert(gif.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  };
  size();
  // A zero flags byte means there is no global colour table, so the first frame starts at offset 6
  // + 4 + 3 = 13. The truncation cases below count from there.
  gif.insert(gif.end(), {0x00, 0x00, 0x00});
  for (int i = 0; i < frames; ++i) {
    gif.insert(gif.end(), {0x2C, 0, 0, 0, 0});
    size();
    // 0x80 announces a local table of two colours, black and white. Then come the code size, a
    // data block of two bytes and the empty block that ends the data. With the 9 bytes before it,
    // a frame takes 21 bytes.
    gif.insert(gif.end(), {0x80, 0, 0, 0, 255, 255, 255, 0x02, 0x02, 0x4C, 0x01, 0x00});
  }
  gif.push_back(0x3B);
  return gif;
}

// Index of the first frame header marker of a JPEG.
size_t JpegFrameHeaderAt(const Bytes& jpeg) {
  // A hit is at least 2, so the 0 returned after a fruitless search cannot be mistaken for a
  // position.
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) return i;
  }
  return 0;
}

Bytes Truncated(Bytes b, size_t keep) {
  // Without the minimum, a keep beyond the end would pad the file with zeros instead of leaving it
  // alone.
  b.resize(std::min(keep, b.size()));
  return b;
}

const std::vector<Colour> kPalette = {{255, 0, 0}, {0, 255, 0}};

oled::FrameEncoder Colour565() {
  return [](const oled::Picture& p) { return oled::EncodeRGBFrame(p); };
}

TEST(OledPictureHeaderTest, SizesAndFramesComeFromTheHeaderAlone) {
  using Format = oled::PictureHeader::Format;
  // The claiming files hold far fewer pixels than they announce, so the expected sizes can only
  // come from the headers. The GIF frame count takes a walk over the blocks, which needs no pixel
  // decoding.
  const struct {
    const char* name;
    Bytes file;
    Format format;
    uint32_t width, height;
    uint64_t frames;
  } cases[] = {
      {"Png", PngFile(3, 2, std::vector<Colour>(6)), Format::Png, 3, 2, 1},
      {"PngClaimingMore", PngClaiming(4096, 4096), Format::Png, 4096, 4096, 1},
      {"Jpeg", JpegFile(16, 8, std::vector<Colour>(128)), Format::Jpeg, 16, 8, 1},
      {"JpegClaimingMore", JpegClaiming(300, 200), Format::Jpeg, 300, 200, 1},
      {"Gif", GifFile(4, 2, kPalette, std::vector<GifTestFrame>(3, UniformFrame(0, 0, 1, 1))), Format::Gif, 4, 2, 3},
      {"GifOfFourHugeFrames", GifAnnouncing(4096, 4096, 4), Format::Gif, 4096, 4096, 4},
  };
  for (const auto& c : cases) {
    auto header = oled::ReadPictureHeader(c.file);
    ASSERT_TRUE(header.ok()) << c.name << ": " << header.error();
    EXPECT_EQ(header->format, c.format) << c.name;
    EXPECT_EQ(header->width, c.width) << c.name;
    EXPECT_EQ(header->height, c.height) << c.name;
    EXPECT_EQ(header->frames, c.frames) << c.name;
  }
}

TEST(OledPictureHeaderTest, TruncatedAndMalformedHeadersAreErrors) {
  const Bytes png = PngFile(4, 4, std::vector<Colour>(16));
  const Bytes jpeg = JpegFile(16, 16, std::vector<Colour>(256));
  const size_t sof = JpegFrameHeaderAt(jpeg);
  // Several cases cut or patch relative to this position. With 0 they would damage the start of
  // the file and test something else.
  ASSERT_GT(sof, 0u);
  const Bytes gif = GifFile(4, 4, kPalette, {UniformFrame(0, 0, 4, 4)});
  const Bytes announced = GifAnnouncing(8, 8, 1);
  // Each cut lands inside a particular field. 23 bytes of PNG lack the last byte of the height,
  // and sof + 6 keeps one of the JPEG's two height bytes. In the announced GIF, 13 + 12 leaves two
  // bytes of the local table and 13 + 19 leaves one of the two data bytes. Offset 4 of the JPEG is
  // the length of its first segment, here made to reach far past the end.
  const struct {
    const char* name;
    Bytes file;
    std::string error_part;
  } cases[] = {
      {"PngCutInIhdr", Truncated(png, 23), "png: truncated header"},
      {"PngOtherChunkFirst", Replaced(png, 12, {'g', 'A', 'M', 'A'}), "png: IHDR is not the first chunk"},
      {"PngZeroWidth", Replaced(png, 16, {0, 0, 0, 0}), "png: picture without pixels"},
      {"JpegMarkerOnly", Bytes{0xFF, 0xD8, 0xFF}, "jpeg: truncated header"},
      {"JpegCutBeforeFrameHeader", Truncated(jpeg, sof), "jpeg: truncated header"},
      {"JpegCutInFrameHeader", Truncated(jpeg, sof + 6), "jpeg: truncated header"},
      {"JpegSegmentPastTheEnd", Replaced(Truncated(jpeg, sof), 4, {0xFF, 0xF0}), "jpeg: truncated header"},
      {"JpegScanBeforeFrameHeader", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02}, "jpeg: no frame header"},
      {"JpegSegmentLengthOne", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}, "jpeg: invalid segment length"},
      {"JpegNoMarkerAfterSegment", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x00}, "jpeg: no marker"},
      {"JpegZeroHeight", Replaced(jpeg, sof + 5, {0, 0}), "jpeg: picture without pixels"},
      {"GifCutInFrameDescriptor", Truncated(announced, 13 + 5), "gif: truncated file"},
      {"GifCutInLocalTable", Truncated(announced, 13 + 12), "gif: truncated file"},
      {"GifCutInPixelBlock", Truncated(announced, 13 + 19), "gif: truncated file"},
      {"GifWithoutTrailer", Truncated(gif, gif.size() - 1), "gif: truncated file"},
      {"GifUnknownBlock", Replaced(announced, 13, {0x99}), "gif: unknown block type"},
      {"GifWithoutFrames", GifFile(4, 4, kPalette, {}), "gif: missing image data"},
      {"Unknown", Bytes{'G', 'I', 'F', '8', '9', 'a'}, "image: unknown format"},
  };
  for (const auto& c : cases) {
    auto header = oled::ReadPictureHeader(c.file);
    ASSERT_FALSE(header.ok()) << c.name;
    // Only a part of the message is compared, so its other wording may change without breaking the
    // cases.
    EXPECT_NE(header.error().find(c.error_part), std::string::npos) << c.name << ": " << header.error();
  }
}

struct HostileCase {
  const char* name;
  Bytes file;
  // Must occur somewhere in the error. Where only the format prefix is given, the exact wording is
  // left to the decoder.
  std::string error_part;
};

std::vector<HostileCase> HostileCases() {
  const Bytes png = PngFile(4, 4, std::vector<Colour>(16, {9, 9, 9, 255}));
  const Bytes jpeg = JpegFile(16, 16, std::vector<Colour>(256, {9, 90, 200}));
  const Bytes gif = GifFile(4, 4, kPalette, {UniformFrame(0, 0, 4, 4)});
  // One more than the 1000 frames allowed.
  std::vector<GifTestFrame> many(1001, UniformFrame(0, 0, 1, 1));
  // Starts at column 3 and is 2 wide, so it would end at column 5 of a screen that has 4.
  GifTestFrame outside = UniformFrame(3, 0, 2, 1);
  // Index 3 lies past the two-entry palette. No transparent entry is set here that would make the
  // table grow.
  GifTestFrame bad_index = UniformFrame(0, 0, 1, 1, 3);
  // Bytes 6 and 7 hold the screen width, low byte first. The frame itself stays 4 × 4, so only the
  // screen size is at fault.
  Bytes screen_too_large = gif;
  screen_too_large[6] = 0x89;  // width 0x1389 = 5001
  screen_too_large[7] = 0x13;
  // The last 12 bytes of a PNG are its end chunk: dropping 12 removes just that, while dropping 20
  // also cuts into the chunk before it. The compose case has frames of a single pixel, yet each is
  // composed on the full screen, and 5 × 4096 × 4096 is about 84 million pixels.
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
      {"GifTooMuchToCompose", GifFile(4096, 4096, kPalette, std::vector<GifTestFrame>(5, UniformFrame(0, 0, 1, 1))),
       "screen pixels"},
  };
}

TEST(OledPictureTest, MalformedAndOversizedFilesAreErrors) {
  for (const HostileCase& c : HostileCases()) {
    // No limits are passed, so the general bounds apply, such as 4096x4096 and 1000 frames, rather
    // than those of a display.
    auto stream = oled::MakeImageBytes(c.file, Colour565());
    ASSERT_FALSE(stream.ok()) << c.name;
    EXPECT_NE(stream.error().find(c.error_part), std::string::npos) << c.name << ": " << stream.error();
  }
}

// Files whose pixels could not be decoded (or would take long): refused for what their headers
// announce, so never decoded.
TEST(OledPictureTest, PicturesTheDisplayCannotTakeAreRefusedFromTheirHeaders) {
  using keyboard::UploadKind;
  // Grey pictures may be 208x64 and colour ones 136x97. The second argument selects the wireless
  // limits, whose smaller budget shows in the cases below.
  const auto grey = keyboard::PictureUploadLimits(UploadKind::GreyPicture, false);
  const auto colour = keyboard::PictureUploadLimits(UploadKind::RGBPicture, false);
  const auto colour_wireless = keyboard::PictureUploadLimits(UploadKind::RGBPicture, true);
  const struct {
    const char* name;
    Bytes file;
    // A reference to one of the three limits above, which must outlive the table.
    const oled::PictureLimits& limits;
    std::string error_part;
  } cases[] = {
      {"Png4096ToColour", PngClaiming(4096, 4096), colour, "png: picture of 4096x4096 pixels is larger than 136x97"},
      {"Png4096ToGrey", PngClaiming(4096, 4096), grey, "png: picture of 4096x4096 pixels is larger than 208x64"},
      {"PngOneColumnWider", PngClaiming(137, 97), colour, "larger than 136x97"},
      {"PngOneRowTaller", PngClaiming(208, 65), grey, "larger than 208x64"},
      {"JpegHuge", JpegClaiming(60000, 60000), colour, "jpeg: picture of 60000x60000"},
      {"GifOfFourHugeFrames", GifAnnouncing(4096, 4096, 4), colour, "gif: picture of 4096x4096"},
      {"GifOfFourHugeFramesToGrey", GifAnnouncing(4096, 4096, 4), grey, "gif: picture of 4096x4096"},
      {"GifBeyondTheReportBudget", GifAnnouncing(136, 97, 145), colour, "gif: 145 frame(s) of 136x97 pixels make"},
      {"GifBeyondTheWirelessBudget", GifAnnouncing(136, 97, 142), colour_wireless, "more than the 3735495 an upload takes"},
      {"GifOfManyGreyFrames", GifAnnouncing(208, 64, 591), grey, "more than the 3932100 an upload takes"},
      {"GifTooManyFrames", GifAnnouncing(1, 1, 1001), grey, "more than 1000 frames"},
  };
  for (const auto& c : cases) {
    auto stream = oled::MakeImageBytes(c.file, Colour565(), c.limits);
    ASSERT_FALSE(stream.ok()) << c.name;
    EXPECT_NE(stream.error().find(c.error_part), std::string::npos) << c.name << ": " << stream.error();
  }
  // What the display takes still decodes (its pixels are sound).
  EXPECT_TRUE(oled::MakeImageBytes(PngFile(136, 97, std::vector<Colour>(136 * 97)), Colour565(), colour).ok());
  // The same limits also have to admit a picture of exactly the full size when it is read through
  // a path.
  EXPECT_TRUE(oled::MakeGreyImageByPath(WriteTestFile("grey208.png", PngFile(208, 64, std::vector<Colour>(208 * 64))),
                                        grey).ok());
}

TEST(OledPictureTest, OnlyRegularFilesWithinTheSizeBoundAreRead) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TestHome()) / "picture-paths";
  fs::create_directories(dir);
  const std::string fifo = (dir / "fifo").string();
  // mkfifo fails if the path already exists, so the test needs a directory without a fifo from an
  // earlier run.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big.png").string();
  { std::ofstream(big).put('x'); }
  // Extends the one-byte file to 32 MiB + 1, one byte over the bound used below, without writing
  // the contents.
  ASSERT_EQ(::truncate(big.c_str(), (off_t{32} << 20) + 1), 0);
  const std::string exact = WriteTestFile("exact.bin", Bytes(1000, 0));

  EXPECT_NE(oled::ReadPictureFile(dir.string(), 32 << 20).error().find("not a regular file"), std::string::npos);
  // Opening a fifo for reading normally waits for a writer. None exists here, so a reader that
  // simply opened the path would hang the test.
  EXPECT_NE(oled::ReadPictureFile(fifo, 32 << 20).error().find("not a regular file"), std::string::npos);
  // The device never reports an end, so reading until the end of the file would not finish.
  EXPECT_NE(oled::ReadPictureFile("/dev/zero", 32 << 20).error().find("not a regular file"), std::string::npos);
  EXPECT_NE(oled::ReadPictureFile(big, 32 << 20).error().find("larger than"), std::string::npos);
  EXPECT_NE(oled::ReadPictureFile((dir / "missing").string(), 32 << 20).error().find("No such file"),
            std::string::npos);
  // The bound is inclusive: 1000 bytes pass a bound of 1000 and fail one of 999.
  EXPECT_EQ(oled::ReadPictureFile(exact, 1000)->size(), 1000u);
  EXPECT_FALSE(oled::ReadPictureFile(exact, 999).ok());

  // This entry point is given no bound by its caller, and the oversized file must still come back
  // as an error.
  auto via_path = oled::makeImageByteByPath(big, Colour565());
  EXPECT_FALSE(via_path.ok());
}

}  // namespace
}  // namespace vesk::testing
