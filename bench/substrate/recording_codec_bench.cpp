// The recording codec against zstd at the same level (9) called as a library
// in this process, on the same asciicast text: both sides are library calls,
// each with a compression context kept from one call to the next (as the
// codec keeps its own), each run once before the measurement. Ours rewrites
// the recording as a plan of repeated bodies first, then compresses it; the
// ratio is printed beside each run, with the sizes. Goal: within 1.5x of zstd.
#include <zstd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"

#include "substrate/zorv/codec.hpp"

namespace quaverlin::substrate::zorv {
namespace {

using Clock = std::chrono::steady_clock;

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

struct ContextFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// zstd's own frame of `text`, through a kept context.
std::string zstd_compress(ZSTD_CCtx* context, const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t written =
      ZSTD_compressCCtx(context, out.data(), out.size(), text.data(), text.size(), kPayloadZstdLevel);
  if (ZSTD_isError(written)) return {};
  out.resize(written);
  return out;
}

std::string zstd_decompress(ZSTD_DCtx* context, const std::string& frame, std::size_t size) {
  std::string out(size, '\0');
  const std::size_t written = ZSTD_decompressDCtx(context, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(written)) return {};
  out.resize(written);
  return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_RecordingCodecEncode(benchmark::State& state) {
  const std::string text = sample_recording();
  std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
  // One run of each before the measurement.
  auto encoded = encode_recording_plan(text);
  std::string frame = zstd_compress(context.get(), text);
  if (!encoded || frame.empty()) {
    state.SkipWithError("encode failed");
    return;
  }
  double ours = 0;
  double zstd = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    encoded = encode_recording_plan(text);
    const double took = seconds_since(start);
    if (!encoded) state.SkipWithError("encode failed");
    ours += took;
    start = Clock::now();
    frame = zstd_compress(context.get(), text);
    zstd += seconds_since(start);
    benchmark::DoNotOptimize(frame);
    state.SetIterationTime(took);
  }
  state.counters["vs_zstd_9"] = ours / zstd;
  state.counters["zstd_ms"] = 1000 * zstd / static_cast<double>(state.iterations());
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["encoded_bytes"] = static_cast<double>(encoded ? encoded->size() : 0);
  state.counters["zstd_bytes"] = static_cast<double>(frame.size());
  state.SetLabel("vs_zstd_9: ours / zstd, both library calls");
}
BENCHMARK(BM_RecordingCodecEncode)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecordingCodecDecode(benchmark::State& state) {
  const std::string text = sample_recording();
  const auto encoded = encode_recording_plan(text).value();
  std::unique_ptr<ZSTD_CCtx, ContextFree> compressor(ZSTD_createCCtx());
  std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
  const std::string frame = zstd_compress(compressor.get(), text);
  if (decode_recording_plan(encoded).value_or("") != text || zstd_decompress(context.get(), frame, text.size()) != text) {
    state.SkipWithError("decode failed");
    return;
  }
  double ours = 0;
  double zstd = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto decoded = decode_recording_plan(encoded);
    const double took = seconds_since(start);
    benchmark::DoNotOptimize(decoded);
    ours += took;
    start = Clock::now();
    auto plain = zstd_decompress(context.get(), frame, text.size());
    zstd += seconds_since(start);
    benchmark::DoNotOptimize(plain);
    state.SetIterationTime(took);
  }
  state.counters["vs_zstd"] = ours / zstd;
  state.counters["zstd_ms"] = 1000 * zstd / static_cast<double>(state.iterations());
  state.SetLabel("vs_zstd: ours / zstd, both library calls");
}
BENCHMARK(BM_RecordingCodecDecode)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::substrate::zorv

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  // Each run's ratio to zstd (a library call in this process) is its counter "vs_zstd".
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
