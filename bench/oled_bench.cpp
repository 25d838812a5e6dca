// Picture files to OLED picture streams, decode included: a 128 × 40 grey still, a 136 × 97
// colour still and a 30-frame 136 × 97 GIF with partial frames. Then the composition alone of
// decoded 136 × 97 GIFs for the colour display, as time per composed frame ("frame" column):
// partial frames over the global palette, and full frames each with a palette of its own.
// Reports the median over the repetitions (--benchmark_repetitions, default 10 here).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "oled/encoder.h"
#include "picture_files.h"
#include "qyx/logger.h"

namespace {

using vesk::testing::Colour;

// Builds the pixels row by row. The casts keep the low eight bits, so the values wrap: at x = 37
// the first component is 259 - 256 = 3. The fourth component is 128 in columns 0, 5, 10 and so on,
// and 255 elsewhere.
std::vector<Colour> Pattern(int w, int h) {
  std::vector<Colour> px;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      px.push_back({static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 11),
                    static_cast<uint8_t>((x ^ y) * 3), static_cast<uint8_t>(x % 5 ? 255 : 128)});
    }
  }
  return px;
}

// 30 full-screen 136 × 97 frames, each with its own 256-colour palette.
std::vector<uint8_t> FullFramesWithOwnPalettes() {
  std::vector<vesk::testing::GifTestFrame> frames;
  for (int f = 0; f < 30; ++f) {
    vesk::testing::GifTestFrame frame;
    frame.width = 136;
    frame.height = 97;
    for (int i = 0; i < 256; ++i) {
      // Adding f makes the palettes differ between frames: entry 10 of frame 2 is 12, 245, 72.
      frame.local_palette.push_back({static_cast<uint8_t>(i + f), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7 + f)});
    }
    // Indices come in runs of seven equal pixels and move on by one per frame: pixel 20 of frame 3
    // gets 20 / 7 + 3 = 5.
    for (int i = 0; i < frame.width * frame.height; ++i) frame.indices.push_back(static_cast<uint8_t>((i / 7 + f) % 256));
    frame.disposal = 1;
    frame.delay = 4;
    frames.push_back(std::move(frame));
  }
  return vesk::testing::GifFile(136, 97, {{0, 0, 0}, {255, 255, 255}}, frames);
}

// Makes one full frame followed by 29 patches of 40 × 40 that move across it, all using the global
// palette.
std::vector<uint8_t> Animation() {
  std::vector<Colour> palette;
  for (int i = 0; i < 256; ++i) {
    palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
  }
  std::vector<vesk::testing::GifTestFrame> frames;
  for (int f = 0; f < 30; ++f) {
    vesk::testing::GifTestFrame frame;
    const bool full = f == 0;
    // The moduli keep a patch inside the picture: left is at most 95 and 95 + 40 = 135 fits in
    // 136, top is at most 56 and 56 + 40 = 96 fits in 97. Frame 29 lands at left 116 - 96 = 20 and
    // top 87 - 57 = 30.
    frame.left = full ? 0 : (f * 4) % 96;
    frame.top = full ? 0 : (f * 3) % 57;
    frame.width = full ? 136 : 40;
    frame.height = full ? 97 : 40;
    // The remainder stops at 254, so no pixel uses index 255, which is declared transparent below.
    for (int i = 0; i < frame.width * frame.height; ++i) frame.indices.push_back(static_cast<uint8_t>((i + f) % 255));
    // Cycles through 1, 2 and 3, in GIF terms keep the frame, clear its area to the background and
    // restore what was there before.
    frame.disposal = f % 3 + 1;
    frame.delay = 4;
    frame.transparent = 255;
    frames.push_back(std::move(frame));
  }
  return vesk::testing::GifFile(136, 97, palette, frames);
}

// The file bytes are passed in anew on each iteration, so decoding is part of the measured time.
void Encode(benchmark::State& state, const std::vector<uint8_t>& file,
            const vesk::oled::FrameEncoder& encode) {
  qyx::log::SetGlobalLevel(qyx::log::Level::Disabled);
  for (auto _ : state) {
    auto stream = vesk::oled::MakeImageBytes(file, encode);
    if (!stream.ok()) state.SkipWithError(stream.error().c_str());
    benchmark::DoNotOptimize(stream);
  }
}

const vesk::oled::FrameEncoder kGrey = [](const vesk::oled::Picture& p) {
  return vesk::oled::convertImageTo4BitGrey(p);
};
const vesk::oled::FrameEncoder kColour = [](const vesk::oled::Picture& p) {
  return vesk::oled::EncodeRGBFrame(p);
};

void BM_GreyStill128x40(benchmark::State& state) {
  static const auto file = vesk::testing::PngFile(128, 40, Pattern(128, 40));
  Encode(state, file, kGrey);
}
void BM_ColourStill136x97(benchmark::State& state) {
  static const auto file = vesk::testing::PngFile(136, 97, Pattern(136, 97));
  Encode(state, file, kColour);
}
void BM_ColourGif30Frames(benchmark::State& state) {
  static const auto file = Animation();
  Encode(state, file, kColour);
}

// Decodes once before the loop, so only composition is timed. The output starts empty in each
// iteration, which puts its growth inside the measurement.
void Compose(benchmark::State& state, const std::vector<uint8_t>& file) {
  qyx::log::SetGlobalLevel(qyx::log::Level::Disabled);
  auto gif = vesk::oled::DecodeGif(file, {});
  if (!gif.ok()) {
    state.SkipWithError(gif.error().c_str());
    return;
  }
  for (auto _ : state) {
    vesk::oled::Bytes out;
    vesk::oled::ComposeGifFrames(*gif, kColour, out);
    benchmark::DoNotOptimize(out);
  }
  // The rate multiplies the frame count by the iterations and divides by the time, and the
  // inversion turns that into seconds per frame. With 30 frames, 1000 iterations and 3 seconds,
  // 10000 frames per second becomes 100 microseconds per frame.
  state.counters["frame"] = benchmark::Counter(static_cast<double>(gif->frames.size()),
                                               benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}
void BM_ComposeColourPartialFrames(benchmark::State& state) {
  // Static, so the file is built once and reused when the function is called again for further
  // repetitions.
  static const auto file = Animation();
  Compose(state, file);
}
void BM_ComposeColourFullFramesOwnPalettes(benchmark::State& state) {
  static const auto file = FullFramesWithOwnPalettes();
  Compose(state, file);
}

BENCHMARK(BM_GreyStill128x40)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ColourStill136x97)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ColourGif30Frames)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ComposeColourPartialFrames)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ComposeColourFullFramesOwnPalettes)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
