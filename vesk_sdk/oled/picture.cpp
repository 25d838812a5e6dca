/*
 * Loads picture files, recognises their format from the leading bytes rather than the file name,
 * and decides whether they are small enough to decode. The intended order is ReadPictureFile,
 * ReadPictureHeader, CheckPictureHeader and then a decoder, so that an oversized picture is
 * refused before its pixels take memory. The format-specific parsing is delegated to the internal
 * functions. The colour helpers here produce the alpha-weighted 16-bit form that the encoders
 * expect.
 */
#include "oled/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "oled/picture_internal.h"

namespace vesk::oled {
namespace {

using internal::Exceeds;
using internal::TooLarge;
using internal::Weigh;

bool HasPngSignature(std::span<const uint8_t> file) {
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The size test comes first because std::equal would otherwise read past a short file.
  return file.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), file.begin());
}

bool HasJpegSignature(std::span<const uint8_t> file) {
  return file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF;
}

// Clamps at UINT64_MAX instead of wrapping, so an enormous product still compares as larger than a
// limit.
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

const char* FormatName(PictureHeader::Format format) {
  switch (format) {
    case PictureHeader::Format::Png: return "png";
    case PictureHeader::Format::Jpeg: return "jpeg";
    case PictureHeader::Format::Gif: return "gif";
  }
  return "image";
}

}  // namespace

// The factor 257 maps 0-255 exactly onto 0-65535: 255 * 257 = 65535 and 128 * 257 = 32896.
Rgba16 FromStraight8(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return FromStraight16(static_cast<uint16_t>(r * 257), static_cast<uint16_t>(g * 257),
                        static_cast<uint16_t>(b * 257), static_cast<uint16_t>(a * 257));
}

Rgba16 FromStraight16(uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
  // Alpha passes through unchanged. Colour that is already weighted must not come in here, or it
  // would be darkened twice.
  return {Weigh(r, a), Weigh(g, a), Weigh(b, a), a};
}

qyx::Result<PictureHeader> ReadPictureHeader(std::span<const uint8_t> file) {
  if (HasGifHeader(file)) return internal::GifHeader(file);
  if (HasPngSignature(file)) return internal::PngHeader(file);
  if (HasJpegSignature(file)) return internal::JpegHeader(file);
  return qyx::Error{"image: unknown format"};
}

uint64_t PictureStreamBytes(const PictureHeader& header, uint64_t block_bytes) {
  // Frame count, one delay a frame, one block a frame.
  const uint64_t per_frame = SaturatingAdd(2, block_bytes);
  // Three RGB565 frames of 136x97 have blocks of 26384 bytes, so the stream takes 2 + 3 * 26386 =
  // 79160 bytes.
  return SaturatingAdd(2, SaturatingMul(header.frames, per_frame));
}

// Values equal to a frame, pixel or byte limit pass; the first bound broken decides the message.
qyx::Status CheckPictureHeader(const PictureHeader& header, const PictureLimits& limits) {
  const std::string format = FormatName(header.format);
  if (Exceeds(header.width, header.height, limits)) {
    return qyx::Error{format + ": " + TooLarge(header.width, header.height, limits)};
  }
  if (header.frames > limits.max_frames) {
    return qyx::Error{format + ": more than " + std::to_string(limits.max_frames) + " frames"};
  }
  // Widening one side first makes the product 64-bit, which two 32-bit sides cannot overflow.
  const uint64_t screen = uint64_t{header.width} * header.height;
  // Stills skip this bound. With the default of 2^26, a 4096x4096 GIF may have 4 frames (4 * 2^24)
  // but not 5.
  if (header.format == PictureHeader::Format::Gif &&
      SaturatingMul(screen, header.frames) > limits.max_composed_pixels) {
    return qyx::Error{"gif: frames cover more than " + std::to_string(limits.max_composed_pixels) +
                      " screen pixels"};
  }
  // Without a block size function the stream length is unknown, so max_stream_bytes has no effect.
  if (limits.frame_block_bytes) {
    const uint64_t bytes =
        PictureStreamBytes(header, limits.frame_block_bytes(header.width, header.height));
    if (bytes > limits.max_stream_bytes) {
      return qyx::Error{format + ": " + std::to_string(header.frames) + " frame(s) of " +
                        std::to_string(header.width) + "x" + std::to_string(header.height) +
                        " pixels make " + std::to_string(bytes) + " bytes, more than the " +
                        std::to_string(limits.max_stream_bytes) + " an upload takes"};
    }
  }
  return {};
}

// GIF bytes match neither signature and end in the unknown format error; they go through DecodeGif
// instead.
qyx::Result<Picture> DecodeStill(std::span<const uint8_t> file, const PictureLimits& limits) {
  try {
    if (HasPngSignature(file)) return internal::DecodePng(file, limits);
    // A failed allocation inside either decoder is turned into an error value below, so callers
    // need not catch it.
    if (HasJpegSignature(file)) return internal::DecodeJpeg(file, limits);
  } catch (const std::bad_alloc&) {
    return qyx::Error{"out of memory decoding the picture"};
  }
  return qyx::Error{"image: unknown format"};
}

qyx::Result<std::vector<uint8_t>> ReadPictureFile(const std::string& path, size_t max_bytes) {
  // Non-blocking, so that opening a FIFO cannot hang; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return qyx::Error{"open " + path + ": " + std::strerror(errno)};
  // Closes the descriptor on every return below, errors included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return qyx::Error{"stat " + path + ": " + std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return qyx::Error{"open " + path + ": not a regular file"};
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return qyx::Error{"open " + path + ": file larger than " + std::to_string(max_bytes) + " bytes"};
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t used = 0;
  // The size from fstat is just a first guess; the end of the file is where read returns 0. A file
  // of the expected size therefore still grows the buffer once, to have room for that last read.
  for (;;) {
    if (used == bytes.size()) {
      // The file may have grown since fstat; keep reading up to the limit.
      if (bytes.size() > max_bytes) {
        return qyx::Error{"open " + path + ": file larger than " + std::to_string(max_bytes) +
                          " bytes"};
      }
      // One byte beyond the limit tells a file that fits from one that is too large. With a limit
      // of 100 the buffer stops at 101: 100 bytes leave a byte free and end normally, while 101
      // fill it and are refused on the next pass.
      bytes.resize(std::min(max_bytes + 1, bytes.size() + 65536));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return qyx::Error{"read " + path + ": " + std::strerror(errno)};
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // Drops the spare room, and also the zeroed tail when the file shrank after fstat.
  bytes.resize(used);
  return bytes;
}

}  // namespace vesk::oled
