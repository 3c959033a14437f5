// The pixel transform of an image adjustment on a 24-megapixel picture, on one core and on all.
// Run: build/bench/bench_adjustments
#include <cstdint>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "services/media/image_adjustment.h"

namespace {

using tessara::services::Picture;

// Built on the first call and shared read-only afterwards; BM_AdjustPixels fetches it before its
// timed loop, so generation stays out of the figures.
const Picture& picture_24mp() {
  static const Picture p = [] {
    Picture pic;
    pic.width = 6000;
    pic.height = 4000;
    pic.channels = 3;
    pic.pixels.resize(pic.row_bytes() * pic.height);
    std::mt19937 rng(1);
    // A diagonal ramp plus noise of 0 to 8: the far corner gives 9998 * 255 / 10000 = 254, so
    // noise can pass 255 and the mask wraps it, 262 to 6.
    for (std::uint32_t y = 0; y < pic.height; ++y)
      for (std::uint32_t x = 0; x < pic.width; ++x)
        for (int c = 0; c < 3; ++c)
          pic.pixels[(static_cast<std::size_t>(y) * pic.width + x) * 3 + c] =
              static_cast<std::uint8_t>(((x + y) * 255 / 10000 + (rng() % 9)) & 0xff);
    return pic;
  }();
  return p;
}

void BM_AdjustPixels(benchmark::State& state) {
  const Picture& src = picture_24mp();
  const unsigned threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    Picture out = tessara::services::adjust_image_pixels(src, {10, -5, 20}, threads);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  // An argument of 0 is reported as the machine's hardware thread count.
  state.counters["threads"] = threads ? threads : std::thread::hardware_concurrency();
}
// Wall time, since the main thread's CPU time would leave out work done on other threads.
BENCHMARK(BM_AdjustPixels)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
