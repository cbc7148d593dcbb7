// The desktop shell's speed: the time from the program's start to the
// window's first paint (the program under Xvfb, against starting the headless
// program to ready), both timed here on one clock, from just before the
// program is started until its log says so; and the cost of front-end
// requests served from a brotli-compressed table in memory against reading
// the same files from disk, each pair from the same kind of source: decoded
// or read at every request, or kept after the first request by the same
// cache. All ratios print at the end.

#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <brotli/decode.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "bench_support/ratio_reporter.hpp"
#include "desktop_session.hpp"
#include "shell/asset_resolution.hpp"
#include "shell/front_end_source.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using quaverlin::shell::AssetBytes;

// Script-like text of `size` bytes: compresses about as well as a bundle does.
std::string script_text(std::size_t size, unsigned seed) {
  static const char* kWords[] = {"const ", "function ", "return ", "this.", "await ", "=> ", "{ ", "} ", "(", ") ",
                                 "value", "state", "props", "render", "session", "project", ";\n", ", ", "0x1f", "\"a\""};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) text += kWords[random() % std::size(kWords)];
  text.resize(size);
  return text;
}

struct AssetSet {
  quaverlin::testing::TempDir folder;
  std::map<std::string, std::string> compressed;  // key -> brotli stream
  std::vector<std::string> keys;

  AssetSet() {
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"/index.html", 705}, {"/assets/index.css", 115'000}, {"/assets/entry.js", 2'000'000},
        {"/assets/grammar-go.js", 40'000}, {"/assets/theme-dark.js", 20'000}, {"/assets/small.js", 600}};
    unsigned seed = 1;
    std::filesystem::create_directories(folder / "assets");
    for (const auto& [key, size] : files) {
      const std::string text = script_text(size, seed++);
      std::ofstream(folder.path() / key.substr(1), std::ios::binary) << text;
      std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
      std::size_t length = out.size();
      BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                            &length, reinterpret_cast<uint8_t*>(out.data()));
      out.resize(length);
      compressed[key] = std::move(out);
      keys.push_back(key);
    }
  }

  quaverlin::shell::AssetReader embedded_reader() const {
    return [this](std::string_view key) -> std::optional<AssetBytes> {
      auto found = compressed.find(std::string(key));
      if (found == compressed.end()) return std::nullopt;
      const std::string& stream = found->second;
      std::string out;
      out.reserve(stream.size());
      BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stream.data());
      std::size_t available_in = stream.size();
      uint8_t buffer[65536];
      BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
      while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(next_out - buffer));
      }
      BrotliDecoderDestroyInstance(state);
      if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
      return std::make_shared<const std::string>(std::move(out));
    };
  }
};

const AssetSet& assets() {
  static const AssetSet set;
  return set;
}

void serve_all(benchmark::State& state, const quaverlin::shell::AssetReader& read) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& key : assets().keys) {
      auto asset = quaverlin::shell::resolve_asset(key, read);
      bytes += asset->bytes->size();
      benchmark::DoNotOptimize(asset);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * assets().keys.size()), benchmark::Counter::kIsRate);
}

// `read`, with each file kept after its first request (as the shell's asset
// table keeps what it decoded): a later request shares it.
quaverlin::shell::AssetReader kept_after_first_request(quaverlin::shell::AssetReader read) {
  auto cache = std::make_shared<std::map<std::string, AssetBytes, std::less<>>>();
  return [read = std::move(read), cache](std::string_view key) -> std::optional<AssetBytes> {
    if (auto found = cache->find(key); found != cache->end()) return found->second;
    auto bytes = read(key);
    if (bytes) cache->emplace(std::string(key), *bytes);
    return bytes;
  };
}

// Every request decodes, or reads the file.
void BM_AssetFromCompressedTable(benchmark::State& state) { serve_all(state, assets().embedded_reader()); }
void BM_AssetFromDisk(benchmark::State& state) {
  serve_all(state, quaverlin::shell::folder_reader(assets().folder.path()));
}
// Every request after the first shares what the first decoded, or read.
void BM_AssetFromCachedTable(benchmark::State& state) {
  serve_all(state, kept_after_first_request(assets().embedded_reader()));
}
void BM_AssetFromCachedDisk(benchmark::State& state) {
  serve_all(state, kept_after_first_request(quaverlin::shell::folder_reader(assets().folder.path())));
}
BENCHMARK(BM_AssetFromCompressedTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssetFromDisk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssetFromCachedTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssetFromCachedDisk)->Unit(benchmark::kMicrosecond);

// One request of each kind alone: the entry document and the large bundle.
void BM_OneAsset(benchmark::State& state, bool compressed, const char* key) {
  auto read = compressed ? assets().embedded_reader() : quaverlin::shell::folder_reader(assets().folder.path());
  for (auto _ : state) benchmark::DoNotOptimize(quaverlin::shell::resolve_asset(key, read));
}
BENCHMARK_CAPTURE(BM_OneAsset, index_table, true, "/index.html")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OneAsset, index_disk, false, "/index.html")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OneAsset, bundle_table, true, "/assets/entry.js")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OneAsset, bundle_disk, false, "/assets/entry.js")->Unit(benchmark::kMicrosecond);

// The front end built into this program, through the shell's reader (each
// file decoded at its first request, then shared), against its build folder
// on disk through the same keeping of each file after its first request.
void serve_front_end(benchmark::State& state, const quaverlin::shell::AssetReader& read) {
  std::vector<std::string> keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QUAVERLIN_FRONTEND_DIST)) {
    if (entry.is_regular_file()) {
      keys.push_back("/" + std::filesystem::relative(entry.path(), QUAVERLIN_FRONTEND_DIST).generic_string());
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& key : keys) {
      auto asset = quaverlin::shell::resolve_asset(key, read);
      bytes += asset ? asset->bytes->size() : 0;
      benchmark::DoNotOptimize(asset);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["files"] = static_cast<double>(keys.size());
}
void BM_FrontEndEmbedded(benchmark::State& state) { serve_front_end(state, quaverlin::shell::embedded_reader()); }
void BM_FrontEndFromDisk(benchmark::State& state) {
  serve_front_end(state, kept_after_first_request(quaverlin::shell::folder_reader(QUAVERLIN_FRONTEND_DIST)));
}
BENCHMARK(BM_FrontEndEmbedded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrontEndFromDisk)->Unit(benchmark::kMicrosecond);

// Waits until `file` holds `text`, looking every millisecond, so that both
// start-ups below are seen at the same grain.
bool wait_for_log(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (quaverlin::shell::test::read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The program's start to the window's first paint, under Xvfb: from just
// before it is started until its log names the paint.
void BM_MainToFirstPaint(benchmark::State& state) {
  std::string reason;
  auto session = quaverlin::shell::test::DesktopSession::start(false, reason);
  if (!session) {
    state.SkipWithError(("no desktop session: " + reason).c_str());
    return;
  }
  const auto log = session->env().root() / "bench.log";
  double own_ms = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(session->env().data_dir());
    const auto start = std::chrono::steady_clock::now();
    auto program = session->launch({}, log);
    if (!wait_for_log(log, "Main window first paint", 20s)) {
      state.SkipWithError("the window was not painted");
      return;
    }
    state.SetIterationTime(seconds_since(start));
    // What the program itself counts, from its shell's start, for comparison.
    std::smatch match;
    const std::string text = quaverlin::shell::test::read_file(log);
    static const std::regex kPaint("first paint (\\d+) ms after start");
    if (std::regex_search(text, match, kPaint)) own_ms += std::stod(match[1]);
    program.signal(SIGTERM);
    (void)program.wait_for(5s);
  }
  state.counters["own_paint_ms"] = own_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MainToFirstPaint)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The reference: the headless program from its start to ready, on the same
// machine and the same clock.
void BM_HeadlessToReady(benchmark::State& state) {
  quaverlin::testing::TempEnv env;
  env.env().set("QUAVERLIN_MCP_PORT", "0");
  for (auto _ : state) {
    std::filesystem::remove_all(env.data_dir());
    const auto log = env.root() / "headless.log";
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto program = quaverlin::platform::ChildProcess::spawn(
        {.program = QUAVERLIN_PROGRAM, .args = {"--headless"}},
        quaverlin::platform::ChildStdio{quaverlin::platform::Stdio::null(), quaverlin::platform::Stdio::from_fd(fd),
                                        quaverlin::platform::Stdio::from_fd(fd)});
    ::close(fd);
    if (!program || !wait_for_log(log, "ready", 20s)) {
      state.SkipWithError("the headless program did not get ready");
      return;
    }
    state.SetIterationTime(seconds_since(start));
    program->signal(SIGTERM);
    (void)program->wait_for(5s);
  }
}
BENCHMARK(BM_HeadlessToReady)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter
      .ratio("BM_AssetFromCompressedTable", "BM_AssetFromDisk",
             "every request from its source: decode from the compressed table / read the file")
      .ratio("BM_AssetFromCachedTable", "BM_AssetFromCachedDisk",
             "requests after the first, kept alike: compressed table / disk")
      .ratio("BM_OneAsset/index_table", "BM_OneAsset/index_disk", "the entry document: decode / read the file")
      .ratio("BM_OneAsset/bundle_table", "BM_OneAsset/bundle_disk", "the large bundle: decode / read the file")
      .ratio("BM_FrontEndEmbedded", "BM_FrontEndFromDisk",
             "the built front end, each file kept after its first request: built in / its build folder")
      .ratio("BM_MainToFirstPaint", "BM_HeadlessToReady",
             "start to first paint under Xvfb / headless start to ready (both processes, one clock)");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
