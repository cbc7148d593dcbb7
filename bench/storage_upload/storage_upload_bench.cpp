// Uploading a 50 MB file to a storage provider's bucket, against `curl -T`
// sending the same file with curl's own signing to the same store (the S3
// test server of npm/s3rver, on loopback). Both read the file as they send
// it; the goal is a time near curl's and a peak memory that does not grow
// with the file. Our peak is the growth of this process's high-water mark
// over the upload (reset before it); curl's is its whole resident peak.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"
#include "platform/process.hpp"
#include "storage/storage_bucket.hpp"
#include "support/s3_test_server.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::storage {
namespace {

constexpr std::size_t kFileBytes = 50 * 1000 * 1000;

double status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Store {
  testing::TempDir dir;
  testing::S3TestServer server{dir / "store", {"bench"}, QUAVERLIN_SOURCE_DIR};
  std::filesystem::path file = dir / "upload.bin";
  Store() {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) % 251);
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
    }
  }
};

Store& store() {
  static Store instance;
  return instance;
}

std::map<std::string, double> g_peak_mib;

void BM_UploadObjectFromFile(benchmark::State& state) {
  db::StorageProvider provider;
  provider.endpoint = store().server.endpoint();
  provider.region = testing::kS3Region;
  provider.bucket = "bench";
  provider.access_key = testing::kS3AccessKey;
  provider.secret_key = testing::kS3SecretKey;
  auto bucket = open_storage_bucket(provider);
  if (!bucket) throw std::runtime_error(bucket.error().display());
  double peak = 0;
  for (auto _ : state) {
    const int fd = ::open(store().file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open failed");
    reset_peak();
    const double before = status_kib("VmRSS");
    auto stored = upload_object(*bucket, "ours.bin", FileBody{fd, kFileBytes}, "video/mp4");
    peak = std::max(peak, (status_kib("VmHWM") - before) / 1024.0);
    ::close(fd);
    if (!stored) throw std::runtime_error(stored.error().text);
  }
  g_peak_mib["ours"] = peak;
  state.counters["peak_growth_MiB"] = peak;
}
BENCHMARK(BM_UploadObjectFromFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlUploadFile(benchmark::State& state) {
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-s", "-f", "-o", "/dev/null", "-u", std::string(testing::kS3AccessKey) + ":" + testing::kS3SecretKey,
               "--aws-sigv4", std::string("aws:amz:") + testing::kS3Region + ":s3", "-H",
               "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-H", "Content-Type: video/mp4", "-T", store().file.string(),
               "--", store().server.endpoint() + "/bench/curl.bin"};
  spec.timeout = std::chrono::minutes(5);
  for (auto _ : state) {
    auto out = platform::run_process(spec);
    if (!out || out->exit_code != 0) throw std::runtime_error("curl -T failed");
  }
  // The largest resident peak of the children waited for: curl's (the store
  // still runs and is not counted).
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  g_peak_mib["curl"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["peak_rss_MiB"] = g_peak_mib["curl"];
}
BENCHMARK(BM_CurlUploadFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quaverlin::storage

int main(int argc, char** argv) {
  using quaverlin::storage::g_peak_mib;
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_UploadObjectFromFile", "BM_CurlUploadFile", "upload 50 MB file / curl -T");
  reporter.then([](const quaverlin::bench::RatioReporter&) {
    if (!g_peak_mib.contains("ours") || !g_peak_mib.contains("curl")) return;
    std::printf("peak memory, 50 MB file: upload grows this process by %.1f MiB, curl -T peaks at %.1f MiB: %.2fx\n",
                g_peak_mib["ours"], g_peak_mib["curl"], g_peak_mib["ours"] / g_peak_mib["curl"]);
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
