#pragma once
// Picture files to picture streams for the keyboard's OLED display: a frame count, the frame
// delays and one block a frame, grey (4 bits a pixel) or colour (RGB565). Pure conversions: no
// device input or output, no state between calls.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "oled/picture.h"
#include "qyx/result.h"

namespace vesk::oled {

using Bytes = std::vector<uint8_t>;
using FrameEncoder = std::function<Bytes(const Picture&)>;

// 0-15. The colour is weighted by alpha once (it arrives weighted).
uint8_t GreyLevel(const Rgba16& pixel);
// Red in bits 11-15, green 5-10, blue 0-4.
uint16_t RGB565(const Rgba16& pixel);

// Rows from the top; two pixels a byte, the left one in the low nibble; an odd last column is
// dropped.
Bytes convertImageTo4BitGrey(const Picture& picture);
// Columns from the left; in each, pixels from the bottom row up; words little-endian.
Bytes EncodeRGBFrame(const Picture& picture);

// A GIF delay (hundredths of a second) as the stream's milliseconds.
uint16_t GifDelayMs(int delay);

// The frames of an animation as the display shows them, each composed over what the earlier
// frames left on a screen-sized canvas and encoded whole; blocks appended to out in order.
void ComposeGifFrames(const GifAnimation& gif, const FrameEncoder& encode, Bytes& out);

// A picture file's bytes to a picture stream (GIF as animation, PNG and JPEG as stills); the
// file's header is checked against the limits before anything is decoded.
qyx::Result<Bytes> MakeImageBytes(std::span<const uint8_t> file, const FrameEncoder& encode,
                                  const PictureLimits& limits = {});

qyx::Result<Bytes> makeImageByteByPath(const std::string& path, const FrameEncoder& encode,
                                       const PictureLimits& limits = {});

// Bytes of one frame block of width × height pixels (sides within 2^31), as the encoders above
// make them.
uint64_t GreyFrameBlockBytes(uint64_t width, uint64_t height);
uint64_t RGBFrameBlockBytes(uint64_t width, uint64_t height);

// With the frame block size of their encoder in the limits, so that max_stream_bytes applies.
qyx::Result<Bytes> MakeRGBImageByPath(const std::string& path, PictureLimits limits = {});
qyx::Result<Bytes> MakeGreyImageByPath(const std::string& path, PictureLimits limits = {});

}  // namespace vesk::oled
