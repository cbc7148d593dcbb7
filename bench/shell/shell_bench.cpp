// The desktop shell's speed: the time from main to the window's first paint
// (the program under Xvfb, against starting the headless program to ready),
// and the cost of one front-end request served from a brotli-compressed table
// in memory against reading the same file from disk.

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

void BM_AssetFromCompressedTable(benchmark::State& state) { serve_all(state, assets().embedded_reader()); }
// With the decoded files kept after their first request (as the shell's asset
// table does), a request shares them.
void BM_AssetFromCachedTable(benchmark::State& state) {
  auto decode = assets().embedded_reader();
  auto cache = std::make_shared<std::map<std::string, AssetBytes, std::less<>>>();
  serve_all(state, [decode, cache](std::string_view key) -> std::optional<AssetBytes> {
    if (auto found = cache->find(key); found != cache->end()) return found->second;
    auto bytes = decode(key);
    if (bytes) cache->emplace(std::string(key), *bytes);
    return bytes;
  });
}
BENCHMARK(BM_AssetFromCachedTable)->Unit(benchmark::kMicrosecond);

void BM_AssetFromDisk(benchmark::State& state) {
  serve_all(state, quaverlin::shell::folder_reader(assets().folder.path()));
}
BENCHMARK(BM_AssetFromCompressedTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssetFromDisk)->Unit(benchmark::kMicrosecond);

// One request of each kind alone: the entry document and the large bundle.
void BM_OneAsset(benchmark::State& state, bool compressed, const char* key) {
  auto read = compressed ? assets().embedded_reader() : quaverlin::shell::folder_reader(assets().folder.path());
  for (auto _ : state) benchmark::DoNotOptimize(quaverlin::shell::resolve_asset(key, read));
}
BENCHMARK_CAPTURE(BM_OneAsset, index_table, true, "/index.html")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OneAsset, index_disk, false, "/index.html")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OneAsset, bundle_table, true, "/assets/entry.js")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OneAsset, bundle_disk, false, "/assets/entry.js")->Unit(benchmark::kMicrosecond);

// The front end built into this program, through the shell's reader (decoded
// once, then copied per request), against its build folder on disk.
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
  serve_front_end(state, quaverlin::shell::folder_reader(QUAVERLIN_FRONTEND_DIST));
}
BENCHMARK(BM_FrontEndEmbedded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrontEndFromDisk)->Unit(benchmark::kMicrosecond);

// Main to first paint, as the program measures it, under Xvfb.
void BM_MainToFirstPaint(benchmark::State& state) {
  std::string reason;
  auto session = quaverlin::shell::test::DesktopSession::start(false, reason);
  if (!session) {
    state.SkipWithError(("no desktop session: " + reason).c_str());
    return;
  }
  const auto log = session->env().root() / "bench.log";
  double total_ms = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(session->env().data_dir());
    auto program = session->launch({}, log);
    if (!quaverlin::shell::test::wait_for_text(log, "Main window first paint", 20s)) {
      state.SkipWithError("the window was not painted");
      return;
    }
    std::smatch match;
    const std::string text = quaverlin::shell::test::read_file(log);
    static const std::regex kPaint("first paint (\\d+) ms after start");
    if (std::regex_search(text, match, kPaint)) total_ms += std::stod(match[1]);
    state.SetIterationTime(std::stod(match[1]) / 1000.0);
    program.signal(SIGTERM);
    (void)program.wait_for(5s);
  }
  state.counters["paint_ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MainToFirstPaint)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The reference: the headless program from main to ready, on the same machine.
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
    if (!program || !quaverlin::shell::test::wait_for_text(log, "ready", 20s)) {
      state.SkipWithError("the headless program did not get ready");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    program->signal(SIGTERM);
    (void)program->wait_for(5s);
  }
}
BENCHMARK(BM_HeadlessToReady)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
