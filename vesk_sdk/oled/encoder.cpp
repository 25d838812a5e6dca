#include "oled/encoder.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "qyx/logger.h"

namespace vesk::oled {
namespace {

void PutU16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

uint32_t SquaredDiff(int32_t x, int32_t y) {
  const auto d = static_cast<uint32_t>(x - y);
  return (d * d) >> 2;
}

// Index of the palette entry nearest to c over the four 16-bit components; the first on a tie.
size_t NearestEntry(const std::vector<Rgba16>& palette, const Rgba16& c) {
  size_t best = 0;
  uint64_t best_sum = UINT64_MAX;
  for (size_t i = 0; i < palette.size(); ++i) {
    const Rgba16& p = palette[i];
    const uint64_t sum = uint64_t{SquaredDiff(c.r, p.r)} + SquaredDiff(c.g, p.g) +
                         SquaredDiff(c.b, p.b) + SquaredDiff(c.a, p.a);
    if (sum < best_sum) {
      best_sum = sum;
      best = i;
      if (sum == 0) break;
    }
  }
  return best;
}

uint32_t Key(const Rgba8& c) {
  return uint32_t{c.r} | uint32_t{c.g} << 8 | uint32_t{c.b} << 16 | uint32_t{c.a} << 24;
}

Rgba16 Wide(const Rgba8& c) { return FromStraight8(c.r, c.g, c.b, c.a); }

}  // namespace

uint8_t GreyLevel(const Rgba16& p) {
  const double level = 15.0 * (0.299 * p.r + 0.587 * p.g + 0.114 * p.b) / 65535.0;
  return static_cast<uint8_t>(std::clamp<long>(std::lround(level), 0, 15));
}

uint16_t RGB565(const Rgba16& p) {
  return static_cast<uint16_t>((p.r >> 11) << 11 | (p.g >> 10) << 5 | (p.b >> 11));
}

Bytes convertImageTo4BitGrey(const Picture& picture) {
  QLOG_DEBUG("ConvertImageTo4BitGrey image bounds: %d %d %d %d", 0, 0, picture.width,
             picture.height);
  Bytes out;
  out.reserve(static_cast<size_t>(picture.height) * static_cast<size_t>(picture.width / 2));
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x + 1 < picture.width; x += 2) {
      out.push_back(static_cast<uint8_t>(GreyLevel(picture.At(x, y)) |
                                         GreyLevel(picture.At(x + 1, y)) << 4));
    }
  }
  return out;
}

Bytes EncodeRGBFrame(const Picture& picture) {
  Bytes out(2 * picture.pixels.size());
  size_t at = 0;
  for (int x = 0; x < picture.width; ++x) {
    for (int y = picture.height - 1; y >= 0; --y) {
      const uint16_t word = RGB565(picture.At(x, y));
      out[at++] = static_cast<uint8_t>(word & 0xFF);
      out[at++] = static_cast<uint8_t>(word >> 8);
    }
  }
  return out;
}

uint16_t GifDelayMs(int delay) {
  const int64_t ms = int64_t{delay} * 10;
  return static_cast<uint16_t>(ms <= 0 ? 100 : ms & 0xFFFF);
}

void ComposeGifFrames(const GifAnimation& gif, const FrameEncoder& encode, Bytes& out) {
  const size_t w = static_cast<size_t>(gif.width);
  const size_t area = w * static_cast<size_t>(gif.height);
  std::vector<Rgba8> canvas(area);  // starts fully transparent
  // The composed frame as indices into the frame's palette (at most 256 entries).
  std::vector<uint8_t> composed(area);
  Picture picture;
  picture.width = gif.width;
  picture.height = gif.height;
  picture.pixels.resize(area);
  // The palette the tables below were made for: frames that share it (a GIF's global table)
  // share its widened entries and the nearest entry of every canvas colour met so far.
  const std::vector<Rgba8>* mapped = nullptr;
  std::vector<Rgba16> wide;
  std::unordered_map<uint32_t, uint8_t> nearest;
  for (const GifFrame& frame : gif.frames) {
    if (!mapped || *mapped != frame.palette) {
      mapped = &frame.palette;
      wide.clear();
      for (const Rgba8& c : frame.palette) wide.push_back(Wide(c));
      nearest.clear();
    }
    // The canvas in this frame's palette: every colour replaced by its nearest entry. Runs of
    // one colour are common, so the last answer is kept at hand.
    uint32_t last_key = 0;
    uint8_t last_index = 0;
    bool have_last = false;
    for (size_t i = 0; i < area; ++i) {
      const uint32_t key = Key(canvas[i]);
      if (!have_last || key != last_key) {
        auto [it, added] = nearest.try_emplace(key, 0);
        if (added) it->second = static_cast<uint8_t>(NearestEntry(wide, Wide(canvas[i])));
        last_key = key;
        last_index = it->second;
        have_last = true;
      }
      composed[i] = last_index;
    }
    // The frame over it: its transparent pixels keep what is there.
    // Pointer arithmetic, not operator[]: a frame of width 0 has no indices at all.
    for (int fy = 0; fy < frame.height && frame.width > 0; ++fy) {
      const uint8_t* row = frame.indices.data() + static_cast<size_t>(fy) * frame.width;
      uint8_t* target = composed.data() + (frame.top + fy) * w + frame.left;
      for (int fx = 0; fx < frame.width; ++fx) {
        if (frame.palette[row[fx]].a != 0) target[fx] = row[fx];
      }
    }
    // What the next frame is drawn over.
    if (frame.disposal != 3) {
      for (int fy = 0; fy < frame.height; ++fy) {
        const size_t row = (frame.top + fy) * w + frame.left;
        for (int fx = 0; fx < frame.width; ++fx) {
          canvas[row + fx] = frame.disposal == 2 ? Rgba8{} : frame.palette[composed[row + fx]];
        }
      }
    }
    for (size_t i = 0; i < area; ++i) picture.pixels[i] = wide[composed[i]];
    const Bytes block = encode(picture);
    // Every block has the first one's size: room for all of them at once.
    if (&frame == &gif.frames.front()) out.reserve(out.size() + block.size() * gif.frames.size());
    out.insert(out.end(), block.begin(), block.end());
  }
}

qyx::Result<Bytes> MakeImageBytes(std::span<const uint8_t> file, const FrameEncoder& encode,
                                  const PictureLimits& limits) {
  // Sizes and frame count from the header, so that a picture the limits refuse is never decoded.
  const bool animation = HasGifHeader(file);
  qyx::Status checked;
  if (auto announced = ReadPictureHeader(file); !announced.ok()) {
    checked = qyx::Error{announced.error()};
  } else {
    checked = CheckPictureHeader(*announced, limits);
  }
  if (!checked.ok()) {
    if (animation) {
      QLOG_DEBUG("Error decoding gif file: %s", checked.error().c_str());
    } else {
      QLOG_DEBUG("Error decoding image file: %s", checked.error().c_str());
    }
    return qyx::Error{checked.error()};
  }
  Bytes out;
  size_t header = 0;
  if (!animation) {
    auto picture = DecodeStill(file, limits);
    if (!picture.ok()) {
      QLOG_DEBUG("Error decoding image file: %s", picture.error().c_str());
      return qyx::Error{picture.error()};
    }
    out = {0x01, 0x00, 0xE8, 0x03};
    header = out.size();
    const Bytes block = encode(*picture);
    out.insert(out.end(), block.begin(), block.end());
  } else {
    auto gif = DecodeGif(file, limits);
    if (!gif.ok()) {
      QLOG_DEBUG("Error decoding gif file: %s", gif.error().c_str());
      return qyx::Error{gif.error()};
    }
    const size_t count = gif->frames.size();
    PutU16(out, static_cast<uint32_t>(count));
    QLOG_DEBUG("Gif image frame count: %d", static_cast<int>(count));
    for (const GifFrame& frame : gif->frames) PutU16(out, GifDelayMs(frame.delay));
    header = out.size();
    ComposeGifFrames(*gif, encode, out);
  }
  QLOG_DEBUG("Image bytes length: %d", static_cast<int>(out.size() - header));
  return out;
}

qyx::Result<Bytes> makeImageByteByPath(const std::string& path, const FrameEncoder& encode,
                                       const PictureLimits& limits) {
  QLOG_DEBUG("Opening image file: %s", path.c_str());
  auto file = ReadPictureFile(path, limits.max_file_bytes);
  if (!file.ok()) {
    QLOG_DEBUG("Error opening image file: %s", file.error().c_str());
    return qyx::Error{file.error()};
  }
  return MakeImageBytes(*file, encode, limits);
}

uint64_t GreyFrameBlockBytes(uint64_t width, uint64_t height) { return height * (width / 2); }

uint64_t RGBFrameBlockBytes(uint64_t width, uint64_t height) { return 2 * width * height; }

qyx::Result<Bytes> MakeRGBImageByPath(const std::string& path, PictureLimits limits) {
  limits.frame_block_bytes = RGBFrameBlockBytes;
  return makeImageByteByPath(path, [](const Picture& p) { return EncodeRGBFrame(p); }, limits);
}

qyx::Result<Bytes> MakeGreyImageByPath(const std::string& path, PictureLimits limits) {
  limits.frame_block_bytes = GreyFrameBlockBytes;
  return makeImageByteByPath(path, [](const Picture& p) { return convertImageTo4BitGrey(p); },
                             limits);
}

}  // namespace vesk::oled
