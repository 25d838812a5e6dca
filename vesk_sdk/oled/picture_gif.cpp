// GIF: every frame through giflib, and the frame count from a walk over the blocks.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "oled/picture_internal.h"

namespace vesk::oled {
namespace {

using internal::Exceeds;
using internal::TooLarge;

// Read cursor over the caller's bytes, which are not copied; pos never passes size.
struct GifInput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

// Feeds giflib from memory. A request past the end is cut short: with 10 bytes left, asking for 16
// copies and returns 10, which giflib takes as a read error.
int GifReadData(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const size_t take = std::min(static_cast<size_t>(std::max(n, 0)), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

// Closes the giflib handle on each way out of DecodeGif; an error from closing is dropped.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

qyx::Error GifError(const char* what, int code) {
  const char* text = GifErrorString(code);
  return qyx::Error{std::string("gif: ") + what + (text ? std::string(": ") + text : "")};
}

// Graphic control values held for the next image; -1 means no transparent index, as in giflib.
struct ControlBlock {
  int disposal = 0;
  int delay = 0;
  int transparent = -1;
};

// Appends the image at the current record to out. The push comes last, so a failure leaves out
// unchanged and out.frames.size() counts complete frames.
qyx::Status ReadFrame(GifFileType* gif, const ControlBlock& control, const PictureLimits& limits,
                      GifAnimation& out) {
  if (DGifGetImageDesc(gif) != GIF_OK) return GifError("reading frame", gif->Error);
  const GifImageDesc& desc = gif->Image;
  if (out.frames.size() >= limits.max_frames) {
    return qyx::Error{"gif: more than " + std::to_string(limits.max_frames) + " frames"};
  }
  const uint64_t screen = uint64_t(out.width) * uint64_t(out.height);
  // Each frame is charged a full screen, however small its rectangle: at 100x100 with a limit of
  // 25000, two frames pass with 20000 and a third fails with 30000, before its buffer is
  // allocated.
  if (screen * (out.frames.size() + 1) > limits.max_composed_pixels) {
    return qyx::Error{"gif: frames cover more than " + std::to_string(limits.max_composed_pixels) +
                      " screen pixels"};
  }
  // Sums in 64 bits cannot overflow int. On a screen 10 wide, left 4 with width 7 ends at 11 and
  // is refused.
  if (desc.Left < 0 || desc.Top < 0 || desc.Width < 0 || desc.Height < 0 ||
      int64_t{desc.Left} + desc.Width > out.width || int64_t{desc.Top} + desc.Height > out.height) {
    return qyx::Error{"gif: frame bounds larger than image bounds"};
  }
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return qyx::Error{"gif: no color table"};

  GifFrame frame;
  frame.left = desc.Left;
  frame.top = desc.Top;
  frame.width = desc.Width;
  frame.height = desc.Height;
  frame.disposal = control.disposal;
  frame.delay = control.delay;
  for (int i = 0; i < map->ColorCount; ++i) {
    const GifColorType& c = map->Colors[i];
    frame.palette.push_back({c.Red, c.Green, c.Blue, 0xFF});
  }
  if (control.transparent >= 0) {
    // An index past the table grows it with transparent entries, as browsers do.
    const auto t = static_cast<size_t>(control.transparent);
    // With 4 colours and transparent index 6 the table grows to 7, so pixel values 4 and 5 pass
    // the range check below too.
    if (t >= frame.palette.size()) frame.palette.resize(t + 1);
    frame.palette[t] = {};
  }
  frame.indices.assign(size_t(desc.Width) * size_t(desc.Height), 0);
  auto read_row = [&](int y) {
    return DGifGetLine(gif, frame.indices.data() + size_t(y) * size_t(desc.Width), desc.Width);
  };
  if (frame.indices.empty()) {
    // No pixels to read, but the frame's (empty) data blocks still stand in the file.
    int code_size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &code_size, &block) != GIF_OK) return GifError("reading pixels", gif->Error);
    // Stops at the null giflib gives for the terminator; leaving sooner would start the next
    // record inside this frame's data.
    while (block) {
      if (DGifGetCodeNext(gif, &block) != GIF_OK) return GifError("reading pixels", gif->Error);
    }
  } else {
    if (desc.Interlace) {
      // Rows arrive in four passes and go straight to their final place: for height 10 the order
      // is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (read_row(y) != GIF_OK) return GifError("reading pixels", gif->Error);
        }
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (read_row(y) != GIF_OK) return GifError("reading pixels", gif->Error);
      }
    }
  }
  // A full table of 256 covers every 8-bit index, so only shorter ones need the scan.
  if (frame.palette.size() < 256) {
    for (uint8_t index : frame.indices) {
      if (index >= frame.palette.size()) return qyx::Error{"gif: invalid pixel value"};
    }
  }
  out.frames.push_back(std::move(frame));
  return {};
}

// Only a graphic control extension changes control, so its values outlast other extensions before
// the image, and a later one overwrites them.
qyx::Status ReadExtension(GifFileType* gif, ControlBlock& control) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) != GIF_OK) return GifError("reading extension", gif->Error);
  if (code == GRAPHICS_EXT_FUNC_CODE && block) {
    if (block[0] != 4) return qyx::Error{"gif: invalid graphic control extension"};
    GraphicsControlBlock gcb{};
    DGifExtensionToGCB(block[0], block + 1, &gcb);
    control.disposal = gcb.DisposalMode;
    control.delay = gcb.DelayTime;
    control.transparent = gcb.TransparentColor;
  }
  while (block) {
    if (DGifGetExtensionNext(gif, &block) != GIF_OK) return GifError("reading extension", gif->Error);
  }
  return {};
}

// Skips data sub-blocks up to their empty terminator; false when the file ends first.
bool SkipSubBlocks(std::span<const uint8_t> file, size_t& pos) {
  for (;;) {
    if (pos >= file.size()) return false;
    // For bytes 02 AA BB 00 the first turn moves pos by 3 and the second reads the zero, leaving
    // pos just past it.
    const size_t n = file[pos++];
    if (n == 0) return true;
    if (file.size() - pos < n) return false;
    pos += n;
  }
}

// The low three bits give 2 << n entries of 3 bytes: flags 0x81 means 4 colours, 12 bytes.
size_t ColourTableBytes(uint8_t flags) { return (flags & 0x80) ? 3 * (size_t{2} << (flags & 7)) : 0; }

// Low byte first: 0x40 0x01 gives 320.
uint32_t Little16(std::span<const uint8_t> b, size_t at) { return b[at] | uint32_t{b[at + 1]} << 8; }

}  // namespace

namespace internal {

// Header and logical screen, then every block up to the trailer; frames are counted, not decoded.
qyx::Result<PictureHeader> GifHeader(std::span<const uint8_t> file) {
  const qyx::Error truncated{"gif: truncated file"};
  // Guarantees the 13 fixed bytes and the whole global colour table, so the reads below stay in
  // range.
  if (!HasGifHeader(file)) return truncated;
  PictureHeader header;
  header.format = PictureHeader::Format::Gif;
  header.width = Little16(file, 6);
  header.height = Little16(file, 8);
  header.frames = 0;
  size_t pos = 13 + ColourTableBytes(file[10]);
  for (;;) {
    if (pos >= file.size()) return truncated;
    const uint8_t type = file[pos++];
    if (type == 0x3B) break;
    if (type == 0x21) {
      if (pos >= file.size()) return truncated;
      ++pos;  // label
      if (!SkipSubBlocks(file, pos)) return truncated;
    } else if (type == 0x2C) {
      // Left, top, width, height, flags; local colour table; LZW code size; pixel data.
      if (file.size() - pos < 9) return truncated;
      const size_t table = ColourTableBytes(file[pos + 8]);
      pos += 9;
      if (file.size() - pos < table + 1) return truncated;
      pos += table + 1;
      if (!SkipSubBlocks(file, pos)) return truncated;
      ++header.frames;
    } else {
      return qyx::Error{"gif: unknown block type"};
    }
  }
  if (header.frames == 0) return qyx::Error{"gif: missing image data"};
  return header;
}

}  // namespace internal

bool HasGifHeader(std::span<const uint8_t> file) {
  if (file.size() < 13) return false;
  if (std::memcmp(file.data(), "GIF87a", 6) != 0 && std::memcmp(file.data(), "GIF89a", 6) != 0) {
    return false;
  }
  const uint8_t flags = file[10];
  // Flags 0x87 ask for 13 + 768 = 781 bytes.
  if (flags & 0x80) return file.size() >= 13 + 3 * (size_t{2} << (flags & 7));
  return true;
}

// Walks the records in file order: extensions fill control, images consume it through ReadFrame,
// and the trailer ends the loop. The first error drops every frame read so far.
qyx::Result<GifAnimation> DecodeGif(std::span<const uint8_t> file, const PictureLimits& limits) {
  GifInput in{file.data(), file.size(), 0};
  int error = 0;
  // DGifOpen keeps the pointer to in, so in is declared first and outlives the handle.
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&in, GifReadData, &error));
  if (!gif) return GifError("reading header", error);
  GifAnimation out;
  out.width = gif->SWidth;
  out.height = gif->SHeight;
  // Negative sides are caught first, since Exceeds takes unsigned values.
  if (out.width < 0 || out.height < 0 || Exceeds(out.width, out.height, limits)) {
    return qyx::Error{"gif: " + TooLarge(std::max(out.width, 0), std::max(out.height, 0), limits)};
  }
  try {
    ControlBlock control;
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif.get(), &type) != GIF_OK) {
        return GifError("reading record", gif->Error);
      }
      if (type == TERMINATE_RECORD_TYPE) break;
      if (type == IMAGE_DESC_RECORD_TYPE) {
        if (auto st = ReadFrame(gif.get(), control, limits, out); !st.ok()) {
          return qyx::Error{st.error()};
        }
        // Control values apply to one image only; the next starts from the defaults.
        control = {};
      } else if (type == EXTENSION_RECORD_TYPE) {
        if (auto st = ReadExtension(gif.get(), control); !st.ok()) return qyx::Error{st.error()};
      } else {
        return qyx::Error{"gif: unknown block type"};
      }
    }
  } catch (const std::bad_alloc&) {
    return qyx::Error{"gif: out of memory"};
  }
  if (out.frames.empty()) return qyx::Error{"gif: missing image data"};
  return out;
}

}  // namespace vesk::oled
