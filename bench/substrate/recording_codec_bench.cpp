// The recording codec against `zstd -9` on the same asciicast text.
// Goal: within 1.5x of the zstd command line.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "substrate/zorv/codec.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::substrate::zorv {
namespace {

// A terminal session: prompts and redraws that repeat, output that does not.
std::string sample_recording() {
  std::mt19937 random(7);
  std::string text = "{\"version\": 2, \"width\": 120, \"height\": 40, \"timestamp\": 1700000000}\n";
  double t = 0;
  for (int i = 0; i < 60000; ++i) {
    t += 0.001 * (random() % 500);
    std::string body;
    switch (random() % 4) {
      case 0: body = "\\u001b[2K\\r$ "; break;
      case 1: body = "\\u001b[?25l\\u001b[1;1H\\u001b[2J"; break;
      case 2: body = "building target " + std::to_string(random() % 300) + "\\r\\n"; break;
      default: body = "test case " + std::to_string(i) + " passed in " + std::to_string(random() % 90) + "ms\\r\\n";
    }
    text += "[" + std::to_string(t) + ", \"o\", \"" + body + "\"]\n";
  }
  return text;
}

void BM_RecordingCodecEncode(benchmark::State& state) {
  const std::string text = sample_recording();
  quaverlin::testing::TempDir dir;
  const auto input = dir / "live.cast";
  std::ofstream(input, std::ios::binary) << text;
  const std::string command = "zstd -q -9 -f -o '" + (dir / "live.cast.zst").string() + "' '" + input.string() + "'";
  double ours = 0;
  double zstd = 0;
  std::size_t encoded_size = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto encoded = encode_recording_plan(text);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!encoded) state.SkipWithError("encode failed");
    encoded_size = encoded ? encoded->size() : 0;
    ours += took;
    start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("zstd failed");
    zstd += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
  }
  state.counters["vs_zstd_9"] = ours / zstd;
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["encoded_bytes"] = static_cast<double>(encoded_size);
  state.counters["zstd_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "live.cast.zst"));
}
BENCHMARK(BM_RecordingCodecEncode)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecordingCodecDecode(benchmark::State& state) {
  const auto encoded = encode_recording_plan(sample_recording()).value();
  for (auto _ : state) benchmark::DoNotOptimize(decode_recording_plan(encoded));
}
BENCHMARK(BM_RecordingCodecDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::substrate::zorv

BENCHMARK_MAIN();
