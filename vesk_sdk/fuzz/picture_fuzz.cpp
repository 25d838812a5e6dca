// Feeds arbitrary bytes as a picture file to makeImageByteByPath, grey or colour by the input's
// length. Any crash, leak or sanitizer report is a finding; every input must end in a picture
// stream or an error.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "oled/encoder.h"
#include "qyx/logger.h"

namespace {

std::string g_dir;
std::string g_path;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

// Smaller than the product's bounds, so that each input decodes quickly.
vesk::oled::PictureLimits FuzzLimits() {
  vesk::oled::PictureLimits limits;
  limits.max_width = 512;
  limits.max_height = 512;
  limits.max_frames = 64;
  limits.max_composed_pixels = uint64_t{1} << 20;
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-picture-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_dir = pattern;
  g_path = g_dir + "/picture";
  qyx::log::SetGlobalLevel(qyx::log::Level::Disabled);  // log lines only slow the search
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  auto limits = FuzzLimits();
  // Every other input also bounds the stream, as an upload does.
  if (size % 4 >= 2) {
    limits.frame_block_bytes = size % 2 ? vesk::oled::GreyFrameBlockBytes : vesk::oled::RGBFrameBlockBytes;
    limits.max_stream_bytes = 200000;
  }
  const vesk::oled::FrameEncoder encode =
      size % 2 ? vesk::oled::FrameEncoder([](const vesk::oled::Picture& p) {
        return vesk::oled::convertImageTo4BitGrey(p);
      })
               : vesk::oled::FrameEncoder([](const vesk::oled::Picture& p) {
                   return vesk::oled::EncodeRGBFrame(p);
                 });
  auto stream = vesk::oled::makeImageByteByPath(g_path, encode, limits);
  // A stream always holds its frame count and delays, as many as the header announced, and
  // stays within the bound checked from the header.
  if (stream.ok()) {
    if (stream->size() < 4) std::abort();
    auto header = vesk::oled::ReadPictureHeader({data, size});
    if (!header.ok()) std::abort();
    if ((*stream)[0] + ((*stream)[1] << 8) != static_cast<int>(header->frames)) std::abort();
    if (limits.frame_block_bytes && stream->size() > limits.max_stream_bytes) std::abort();
  }
  return 0;
}
